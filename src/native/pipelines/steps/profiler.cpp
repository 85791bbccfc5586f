// ProfilerStep: every feature described per segment and compared with its
// value over all training rows.
//
// Phases: the inputs are read; one kernel computes, for the columns and masks it
// can read, the means numpy.mean gives and what scipy's entropy would meet, on
// native threads without the GIL; the cells are settled in loop order (the
// entropy and metric calls the kernel cannot stand in for are made there); the
// tables are built by pandas' ranking, merge, sorting and filtering; the store
// is written.
#include "steps.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>

#include "../../kernels/segments.hpp"
#include "../../py/arrays.hpp"
#include "../../py/unlocked.hpp"

namespace vorn::steps {
namespace {

namespace kn = vorn::kernels;

// the eight columns of a profile row, the first of the tables
constexpr const char* kProfileColumns[] = {"segment",
                                           "feature_name",
                                           "feature_all_statistic",
                                           "feature_segment_statistic",
                                           "feature_segment_index",
                                           "feature_index_ranking",
                                           "comparison_with_average",
                                           "group_volume"};
constexpr const char* kUserVisible[] = {
    "segment",     "feature_name", "feature_segment_statistic", "feature_segment_index", "comparison_with_average",
    "group_volume"};
constexpr const char* kAbove = "above_average";
constexpr const char* kBelow = "below_average";
constexpr const char* kWithin = "within_avg_interval";
constexpr const char* kLimited = "limited_features_issue";
constexpr const char* kNoIssue = "no_issue";

py::object compared(py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

// How numpy's float64 sum groups its additions here and now (numpy_float_sum's
// block: 0 for one pairwise run, else numpy's buffer size), found by asking
// numpy to sum a probe on which the two groupings differ; -1 when neither
// matches. The answer for a buffer size is kept: it is numpy's build's.
std::int64_t numpy_sum_block() {
    py::handle np_ = numpy();
    std::int64_t bufsize = py::int_(np_.attr("getbufsize")());
    static std::map<std::int64_t, std::int64_t> known;  // process lifetime; read and written under the GIL
    if (auto it = known.find(bufsize); it != known.end()) return it->second;
    std::int64_t n = 3 * bufsize + 123;
    std::vector<double> probe(static_cast<size_t>(n));
    std::int64_t answer = -1;
    for (int variant = 1; variant <= 16; ++variant) {
        for (std::int64_t i = 0; i < n; ++i)
            probe[i] = std::ldexp(1.0 + (i * variant % 1009) / 1009.0, static_cast<int>(i * 7919 * variant % 61) - 30);
        double whole = kn::numpy_float_sum(probe.data(), n, 0);
        double blocked = kn::numpy_float_sum(probe.data(), n, bufsize);
        if (whole == blocked) continue;  // this probe cannot tell them apart
        py::array_t<double> arr(static_cast<py::ssize_t>(n));
        std::copy(probe.begin(), probe.end(), arr.mutable_data());
        double expected = py::float_(np_.attr("sum")(arr));
        answer = expected == whole ? 0 : expected == blocked ? bufsize : -1;
        break;
    }
    known[bufsize] = answer;
    return answer;
}

// ---------------------------------------------------------------- inputs

struct Segment {
    py::object label, mask;
    std::optional<kn::Span> span;  // when the kernel reads the mask
    int kernel = -1;               // its place among the kernel's masks
    std::int64_t volume = 0;       // rows the mask selects
    py::object x_rows;             // x_train[mask], made on first use
};

struct Inputs {
    py::object store, metric, x, upper, lower;
    std::vector<py::object> names;
    bool mean_metric = false;
    // underflow is the one floating-point event the skipped entropies could
    // meet; numpy ignores it unless told otherwise
    bool numpy_quiet = false;
    std::vector<Segment> segments;
    std::vector<py::object> columns;  // x_train[:, i] where x_train is a 2-D array
    std::vector<int> span_of;         // feature -> kernel column, or -1
    std::vector<kn::Span> spans, masks;
    std::vector<kn::FeatureStats> stats;  // per kernel column
};

// A plain 1-D bool mask over the n rows, as the kernel reads it.
std::optional<kn::Span> mask_span(py::handle mask, Py_ssize_t n) {
    auto span = as_span(mask);
    if (!span || span->dtype != kn::DType::Bool || span->size != n) return std::nullopt;
    return span;
}

py::tuple column_index(Py_ssize_t i) { return py::make_tuple(py::slice(py::none(), py::none(), py::none()), i); }

Inputs read_inputs(py::handle self, py::handle store) {
    Inputs in;
    in.store = py::reinterpret_borrow<py::object>(store);
    in.metric = self.attr("descriptive_metric");
    py::object index_threshold = self.attr("index_threshold");
    in.upper = py::int_(100) + index_threshold;
    in.lower = py::int_(100) - index_threshold;
    py::object masks = store.attr("segment_labels");
    py::object dataset = store.attr("dataset");
    in.x = dataset.attr("x_train");
    py::object names = dataset.attr("get_dataset_column_names")();
    Py_ssize_t n_features = py::len(names);
    for (Py_ssize_t i = 0; i < n_features; ++i) in.names.push_back(names[py::int_(i)]);
    in.mean_metric = in.metric.is(global("np").attr("mean"));
    in.numpy_quiet = equal(numpy().attr("geterr")()["under"], py::str("ignore"));

    Py_ssize_t n_rows = -1, n_columns = 0;
    if (is_ndarray(in.x) && py::reinterpret_borrow<py::array>(in.x).ndim() == 2) {
        n_rows = py::reinterpret_borrow<py::array>(in.x).shape(0);
        n_columns = py::reinterpret_borrow<py::array>(in.x).shape(1);
    }
    for (py::handle label : masks) {
        Segment seg{py::reinterpret_borrow<py::object>(label), masks[label]};
        if (n_rows >= 0) seg.span = mask_span(seg.mask, n_rows);
        if (seg.span) {
            seg.kernel = static_cast<int>(in.masks.size());
            in.masks.push_back(*seg.span);
        }
        in.segments.push_back(std::move(seg));
    }
    in.span_of.assign(static_cast<size_t>(n_features), -1);
    in.columns.resize(static_cast<size_t>(n_features));
    for (Py_ssize_t i = 0; i < n_features && i < n_columns; ++i) {
        in.columns[i] = in.x[column_index(i)];
        if (auto span = as_span(in.columns[i])) {
            in.span_of[i] = static_cast<int>(in.spans.size());
            in.spans.push_back(*span);
        }
    }
    return in;
}

// ---------------------------------------------------------------- kernel

void run_kernel(Inputs& in) {
    if (!in.spans.empty() && !in.masks.empty()) {
        std::int64_t block = numpy_sum_block();
        const auto values = in.spans[0].size * static_cast<std::int64_t>(in.spans.size());
        in.stats = unlocked(values, [&](int limit) { return kn::profile_columns(in.spans, in.masks, block, limit); });
    }
    for (Segment& seg : in.segments) {
        if (seg.kernel < 0 || !seg.span) continue;
        // the count is the kernel's whenever it read the mask, a column or not
        seg.volume = in.stats.empty() ? kn::count_true(*seg.span) : in.stats[0].segments[seg.kernel].count;
    }
}

// ---------------------------------------------------------------- cells

// One profile row. Plain: the two statistics are kernel means and the index
// an int64 (the objects stay empty); otherwise the values as computed.
struct Cell {
    bool plain = false;
    double all = 0.0, part = 0.0;
    std::int64_t index = 0, ranking = 0;
    py::object all_obj, part_obj, index_obj, ranking_obj;
    const char* comparison = kWithin;
};

struct Cells {
    std::vector<Cell> rows;  // segment by segment, features in order
    py::list entropy_failed, ratio_failed;
};

bool is_nan(py::handle v) {
    if (!PyFloat_Check(v.ptr()) && !py::isinstance(v, global("np").attr("floating"))) return false;
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return std::isnan(d);
}

std::pair<py::object, py::object> no_index() { return {py::float_(NAN), py::float_(NAN)}; }

// index = int(100 * (1 + (s - a) / d)), d = |a| or 0.1 when a is 0, and its
// distance from 100. The divisor is |a| so that a segment above the overall
// value is "above" whatever the sign of that value. A statistic that is NaN
// (a feature with missing values) gives no index: both are NaN.
std::pair<py::object, py::object> index_of(py::handle s, py::handle a) {
    if (is_nan(s) || is_nan(a)) return no_index();
    py::object sv = py::reinterpret_borrow<py::object>(s), av = py::reinterpret_borrow<py::object>(a);
    py::object d = equal(a, py::int_(0)) ? py::object(py::float_(0.1)) : steal(PyNumber_Absolute(a.ptr()));
    py::object value = py::int_(100) * (py::int_(1) + (sv - av) / d);
    py::object index = builtin("int")(value);
    return {index, global("np").attr("absolute")(index - py::int_(100))};
}

// The same in doubles where int() of the value fits an int64.
std::optional<std::int64_t> index_of(double s, double a) {
    double d = a == 0.0 ? 0.1 : std::fabs(a);
    double value = 100.0 * (1.0 + (s - a) / d);
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(value);  // truncation toward zero, as int()
}

// A Python int that fits an int64, or a float: the comparison with an int64
// index can be made here exactly.
struct Bound {
    bool is_int = false, is_float = false;
    std::int64_t i = 0;
    double d = 0.0;
};

Bound bound_of(py::handle v) {
    Bound b;
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) b = {true, false, value, 0.0};
    } else if (PyFloat_CheckExact(v.ptr())) {
        b = {false, true, 0, PyFloat_AS_DOUBLE(v.ptr())};
    }
    return b;
}

// index > bound (op 1) or index < bound (op -1); nothing when it needs Python.
std::optional<bool> beyond(std::int64_t index, const Bound& b, int op) {
    if (b.is_int) return op > 0 ? index > b.i : index < b.i;
    constexpr std::int64_t exact = std::int64_t{1} << 53;
    if (b.is_float && index > -exact && index < exact) {
        double v = static_cast<double>(index);
        return op > 0 ? v > b.d : v < b.d;
    }
    return std::nullopt;
}

const char* comparison_of(py::handle index, py::handle upper, py::handle lower) {
    if (truth(compared(index, upper, Py_GT))) return kAbove;
    if (truth(compared(index, lower, Py_LT))) return kBelow;
    return kWithin;
}

// What `entropy` gives for an entropy of -inf (a value of its own type), kept
// for as long as `entropy` is the same function.
py::object minus_inf_of(py::handle entropy) {
    static Ref function, value;  // process lifetime; read and written under the GIL
    if (!function || !entropy.is(function.get())) {
        py::object v = entropy(global("np").attr("array")(py::make_tuple(-1.0, 2.0)));
        function.set(entropy);
        value.set(v);
    }
    return value.get();
}

// What the cell loop shares across pairs: entropy and its -inf stand-in (made
// on first need), the comparison bounds.
struct CellContext {
    Inputs& in;
    Cells& out;
    py::object entropy = global("entropy");
    py::object minus_inf;
    Bound upper, lower;
};

// One (segment, feature) pair: its entropy failures and its cell.
class Pair {
public:
    Pair(CellContext& c, Segment& seg, Py_ssize_t i) : c_(c), in_(c.in), seg_(seg), i_(i) {
        if (in_.span_of[i] >= 0 && seg.kernel >= 0 && in_.stats[in_.span_of[i]].status == kn::Status::Ok) {
            all_ = &in_.stats[in_.span_of[i]].all;
            part_ = &in_.stats[in_.span_of[i]].segments[seg.kernel];
            if (part_->count == 0) all_ = part_ = nullptr;  // numpy's empty-slice warning and NaN
        }
    }

    // The entropies themselves are not kept, only whether they fail. Where
    // the kernel shows that a call can neither warn nor raise and what class
    // of value it gives (finite, -inf, above 1e-98), the call is skipped; a
    // division that would warn (-inf / -inf) is made with stand-ins of the
    // same values and type.
    void check_entropies() {
        bool segment_known = part_ && in_.numpy_quiet && part_->entropy_finite;
        bool overall_known =
            all_ && in_.numpy_quiet && all_->entropy_finite && (all_->entropy_neg_inf || all_->entropy_positive);
        if (segment_known && overall_known) {
            if (part_->entropy_neg_inf && all_->entropy_neg_inf) minus_inf_ratio();
            return;
        }
        py::object segment_entropy;
        try {
            segment_entropy = entropy_of(part_, [&] { return column_segment(); });
        } catch (py::error_already_set& e) {
            if (!is_exception_subclass(e)) throw;
            c_.out.entropy_failed.append(pair());
            c_.out.ratio_failed.append(pair());  // nothing to divide
            return;
        }
        double value = PyFloat_AsDouble(segment_entropy.ptr());
        bool plain = !(value == -1.0 && PyErr_Occurred());
        if (!plain) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
        }
        auto overall = [&] { return entropy_of(all_, [&] { return column_all(); }); };
        if (!overall_known || !plain) {
            divide(segment_entropy, overall);
        } else if (all_->entropy_neg_inf) {
            if (std::isinf(value)) minus_inf_ratio();
        } else if (std::isfinite(value) && std::fabs(value) > 1e200) {
            divide(segment_entropy, overall);  // may overflow
        }
    }

    Cell cell() {
        Cell cell;
        std::optional<std::int64_t> index;
        if (part_ && in_.mean_metric) index = index_of(part_->mean, all_->mean);
        if (index) {
            cell.plain = true;
            cell.all = all_->mean;
            cell.part = part_->mean;
            cell.index = *index;
            cell.ranking = *index < 100 ? 100 - *index : *index - 100;
            auto above = beyond(*index, c_.upper, 1);
            auto below = above && !*above ? beyond(*index, c_.lower, -1) : std::optional<bool>(false);
            if (above && below) {
                cell.comparison = *above ? kAbove : *below ? kBelow : kWithin;
            } else {
                cell.comparison = comparison_of(py::int_(*index), in_.upper, in_.lower);
            }
            return cell;
        }
        if (part_ && in_.mean_metric) {
            // int() of a value too large for an int64, or of NaN or infinity (which raises)
            cell.part_obj = py::float_(part_->mean);
            cell.all_obj = py::float_(all_->mean);
        } else {
            cell.part_obj = in_.metric(column_segment());
            cell.all_obj = in_.metric(column_all());
        }
        std::tie(cell.index_obj, cell.ranking_obj) = index_of(cell.part_obj, cell.all_obj);
        cell.comparison = comparison_of(cell.index_obj, in_.upper, in_.lower);
        return cell;
    }

private:
    py::tuple pair() const { return py::make_tuple(seg_.label, in_.names[i_]); }

    py::object x_rows() {
        if (!seg_.x_rows) seg_.x_rows = in_.x[seg_.mask];
        return seg_.x_rows;
    }
    py::object column_all() { return in_.columns[i_] ? in_.columns[i_] : in_.x[column_index(i_)]; }
    // the segment's values of the column: one column selected, not every row copied
    py::object column_segment() {
        if (in_.columns[i_]) return in_.columns[i_][seg_.mask];
        return x_rows()[column_index(i_)];
    }

    // entropy of the values; where every value is zero, of two zeros of the
    // column's dtype, which meet 0 / 0 the same way (warning alike)
    template <class Values>
    py::object entropy_of(const kn::ColumnStats* st, Values&& values) {
        if (!st || !st->zeros || st->count < 2) return c_.entropy(values());
        return c_.entropy(global("np").attr("zeros")(2, py::arg("dtype") = in_.columns[i_].attr("dtype")));
    }

    // numerator / denominator(): any failure, of the denominator's entropy too, is the pair's
    template <class Denominator>
    void divide(py::handle numerator, Denominator&& denominator) {
        try {
            py::object ratio = py::reinterpret_borrow<py::object>(numerator) / denominator();
        } catch (py::error_already_set& e) {
            if (!is_exception_subclass(e)) throw;
            c_.out.ratio_failed.append(pair());
        }
    }

    void minus_inf_ratio() {
        if (!c_.minus_inf) c_.minus_inf = minus_inf_of(c_.entropy);
        divide(c_.minus_inf, [&] { return c_.minus_inf; });
    }

    CellContext& c_;
    Inputs& in_;
    Segment& seg_;
    Py_ssize_t i_;
    const kn::ColumnStats *all_ = nullptr, *part_ = nullptr;
};

Cells settle_cells(Inputs& in) {
    Cells out;
    CellContext c{in, out};
    c.upper = bound_of(in.upper);
    c.lower = bound_of(in.lower);
    out.rows.reserve(in.segments.size() * in.names.size());
    for (Segment& seg : in.segments) {
        if (seg.kernel < 0) {
            if (!seg.x_rows) seg.x_rows = in.x[seg.mask];
            seg.volume = static_cast<std::int64_t>(py::len(seg.x_rows));
        }
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(in.names.size()); ++i) {
            Pair p(c, seg, i);
            p.check_entropies();
            out.rows.push_back(p.cell());
        }
    }
    return out;
}

// ---------------------------------------------------------------- tables

struct Tables {
    py::object clean, top5, json_clean, json_top5;
};

// The profile rows as a frame, ranked, merged with the bias values, flagged,
// sorted and filtered by pandas.
Tables build_tables(py::handle self, const Inputs& in, const Cells& cells) {
    py::object bias_metrics = in.store.attr("segment_bias_metrics");
    py::list profiler_data;
    size_t r = 0;
    for (const Segment& seg : in.segments) {
        py::int_ volume(seg.volume);
        for (const py::object& name : in.names) {
            const Cell& c = cells.rows[r++];
            if (c.plain) {
                profiler_data.append(py::make_tuple(seg.label, name, py::float_(c.all), py::float_(c.part),
                                                    py::int_(c.index), py::int_(c.ranking), c.comparison, volume));
            } else {
                profiler_data.append(py::make_tuple(seg.label, name, c.all_obj, c.part_obj, c.index_obj, c.ranking_obj,
                                                    c.comparison, volume));
            }
        }
    }
    py::object pd = global("pd"), np_ = global("np");
    py::list segment_key = str_list({"segment"});
    py::list sort_keys = str_list({"segment", "rank_index"});
    py::object profile = pd.attr("DataFrame")(profiler_data, py::arg("columns") = str_list(kProfileColumns));
    // a segment labelled NaN (a caller's own masks) is ranked and kept like the others
    setitem(profile, py::str("rank_index"),
            profile.attr("groupby")(segment_key, py::arg("dropna") = false)["feature_index_ranking"].attr("rank")(
                py::arg("ascending") = false));
    py::object bias = pd.attr("DataFrame").attr("from_dict")(bias_metrics, py::arg("orient") = "index");
    setitem(bias, py::str("segment"), bias.attr("index"));
    py::dict rename;
    rename[py::int_(0)] = "equal_opp_diff";
    py::object merged = profile
                            .attr("merge")(bias, py::arg("how") = "outer", py::arg("left_on") = segment_key,
                                           py::arg("right_on") = segment_key)
                            .attr("rename")(py::arg("columns") = rename);
    setitem(merged, py::str("limited_features_issue"),
            np_.attr("where")(compared(merged["equal_opp_diff"], self.attr("limited_features_threshold"), Py_GT),
                              kLimited, kNoIssue));
    py::object sorted = merged.attr("sort_values")(sort_keys, py::arg("ascending") = false);
    py::object keep = compared(sorted["group_volume"], self.attr("group_threshold"), Py_GE);
    Tables t;
    t.clean = sorted.attr("loc")[keep];
    t.json_clean = t.clean.attr("to_json")(py::arg("orient") = "split");
    py::object top = t.clean.attr("sort_values")(sort_keys, py::arg("ascending") = true)
                         .attr("groupby")("segment", py::arg("dropna") = false)
                         .attr("head")(5);
    t.top5 = top[str_list(kUserVisible)];
    t.json_top5 = top.attr("to_json")(py::arg("orient") = "split");
    return t;
}

// ---------------------------------------------------------------- step

void record_thresholds(py::handle self, py::handle store) {
    py::list entries;
    for (const char* name : {"descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"})
        entries.append(py::make_tuple("ProfilerStep", name, self.attr(name)));
    thresholds_of(store).attr("extend")(entries);
}

void publish(py::handle store, const Tables& t, const Cells& cells) {
    store.attr("profiler_dataframe_clean") = t.clean;
    store.attr("profiler_dataframe_top5") = t.top5;
    if (truth(t.json_clean)) store.attr("profiler_json") = t.json_clean;
    if (truth(t.json_top5)) store.attr("profiler_json_top5") = t.json_top5;
    store_unless_empty(store, "entropy_segment_failed", cells.entropy_failed);
    store_unless_empty(store, "relative_entropy_segment_failed", cells.ratio_failed);
}

py::object profiler_execute(Args& a) {
    using A = ExecutePlainArgs;
    py::handle self = a[A::self];
    py::object store = a[A::pipeline].attr("store");
    record_thresholds(self, store);
    Inputs in = read_inputs(self, store);
    run_kernel(in);
    Cells cells = settle_cells(in);
    Tables tables = build_tables(self, in, cells);
    publish(store, tables, cells);
    return py::none();
}

}  // namespace

void define_profiler_step(py::module_ m) {
    define_step_class(m, {.name = "ProfilerStep",
                          .doc = R"( Calculate entropy for every group * feature combination and compare it with the
    value over all rows.

    :param descriptive_metric: the function that describes a feature over a segment and
        over all rows.
    :param index_threshold: how large a difference, in percent, between a segment's value
        and the overall value counts as above or below average.
    :param limited_features_threshold: the segment bias-metric value above which a segment
        has the limited-features issue.
    :param group_threshold: the smallest number of training rows that a segment needs to
        stay in the clean tables.
    )",
                          .init_params = {arg("descriptive_metric").d(m.attr("np").attr("mean")),
                                          arg("index_threshold").d(py::int_(20)),
                                          arg("limited_features_threshold").d(py::float_(0.2)),
                                          arg("group_threshold").d(py::int_(1000))},
                          .execute_params = ExecutePlainArgs::params(),
                          .execute = profiler_execute});
}

}  // namespace vorn::steps
