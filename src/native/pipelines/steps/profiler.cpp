// ProfilerStep: every feature described per segment and compared with its
// value over all training rows.
#include "steps.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <optional>

#include "../../kernels/segments.hpp"
#include "../../py/arrays.hpp"

namespace vorn::steps {
namespace {

namespace kn = vorn::kernels;

py::object np() { return global("np"); }

// ---------------------------------------------------------------- feature profiler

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

py::list names_list(std::initializer_list<const char*> names) {
    py::list out;
    for (const char* n : names) out.append(n);
    return out;
}

template <size_t N>
py::list names_list(const char* const (&names)[N]) {
    py::list out;
    for (const char* n : names) out.append(n);
    return out;
}

// How numpy's float64 sum groups its additions here and now (numpy_float_sum's
// block: 0 for one pairwise run, else numpy's buffer size), found by asking
// numpy to sum a probe on which the two groupings differ; -1 when neither matches.
std::int64_t numpy_sum_block() {
    py::handle np_ = numpy();
    std::int64_t bufsize = py::int_(np_.attr("getbufsize")());
    std::int64_t n = 3 * bufsize + 123;
    std::vector<double> probe(static_cast<size_t>(n));
    for (int variant = 1; variant <= 16; ++variant) {
        for (std::int64_t i = 0; i < n; ++i)
            probe[i] = std::ldexp(1.0 + (i * variant % 1009) / 1009.0, static_cast<int>(i * 7919 * variant % 61) - 30);
        double whole = kn::numpy_float_sum(probe.data(), n, 0);
        double blocked = kn::numpy_float_sum(probe.data(), n, bufsize);
        if (whole == blocked) continue;  // this probe cannot tell them apart
        py::array_t<double> arr(static_cast<py::ssize_t>(n));
        std::copy(probe.begin(), probe.end(), arr.mutable_data());
        double expected = py::float_(np_.attr("sum")(arr));
        if (expected == whole) return 0;
        if (expected == blocked) return bufsize;
        return -1;
    }
    return -1;
}

// One segment of the profile loop.
struct ProfileSegment {
    py::object label, mask;
    std::optional<kn::Span> span;  // when the kernel reads the mask
    py::object x_rows;             // x_train[mask], made on first use
};

// A plain 1-D bool mask over the n rows, as the kernel reads it.
std::optional<kn::Span> mask_span(py::handle mask, Py_ssize_t n) {
    auto span = as_span(mask);
    if (!span || span->dtype != kn::DType::Bool || span->size != n) return std::nullopt;
    return span;
}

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

std::pair<py::object, py::object> index_of(double s, double a) {
    double d = a == 0.0 ? 0.1 : std::fabs(a);
    double value = 100.0 * (1.0 + (s - a) / d);
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18) return index_of(py::float_(s), py::float_(a));
    auto index = static_cast<std::int64_t>(value);  // truncation toward zero, as int()
    return {py::int_(index), py::int_(index < 100 ? 100 - index : index - 100)};
}

py::object profiler_execute(Args& a) {
    using A = ExecutePlainArgs;
    py::handle self = a[A::self], pipeline = a[A::pipeline];
    py::object store = pipeline.attr("store");
    py::object metric = self.attr("descriptive_metric");
    py::object index_threshold = self.attr("index_threshold");
    py::object features_threshold = self.attr("limited_features_threshold");
    py::object group_threshold = self.attr("group_threshold");
    py::list entries;
    entries.append(py::make_tuple("ProfilerStep", "descriptive_metric", metric));
    entries.append(py::make_tuple("ProfilerStep", "index_threshold", index_threshold));
    entries.append(py::make_tuple("ProfilerStep", "limited_features_threshold", features_threshold));
    entries.append(py::make_tuple("ProfilerStep", "group_threshold", group_threshold));
    thresholds_of(store).attr("extend")(entries);

    py::list entropy_failed, ratio_failed, profiler_data;
    py::object upper = py::int_(100) + index_threshold, lower = py::int_(100) - index_threshold;

    py::object masks = store.attr("segment_labels");
    py::object dataset = store.attr("dataset");
    py::object x = dataset.attr("x_train");
    py::object names = dataset.attr("get_dataset_column_names")();
    Py_ssize_t n_features = py::len(names);
    py::object entropy = global("entropy");
    bool mean_metric = metric.is(global("np").attr("mean"));
    // underflow is the one floating-point event the skipped entropies could
    // meet; numpy ignores it unless told otherwise
    bool numpy_quiet = equal(numpy().attr("geterr")()["under"], py::str("ignore"));
    py::object minus_inf;

    // The kernel computes what numpy.mean and scipy's entropy would see, for
    // the columns and masks it can read; the rest goes through numpy below.
    Py_ssize_t n_rows = -1, n_columns = 0;
    if (is_ndarray(x) && py::reinterpret_borrow<py::array>(x).ndim() == 2) {
        n_rows = py::reinterpret_borrow<py::array>(x).shape(0);
        n_columns = py::reinterpret_borrow<py::array>(x).shape(1);
    }
    std::vector<ProfileSegment> segments;
    for (py::handle label : masks) {
        ProfileSegment seg{py::reinterpret_borrow<py::object>(label), masks[label]};
        if (n_rows >= 0) seg.span = mask_span(seg.mask, n_rows);
        segments.push_back(std::move(seg));
    }
    std::vector<kn::Span> spans;
    std::vector<int> span_of(static_cast<size_t>(n_features), -1);
    std::vector<py::object> columns(static_cast<size_t>(n_features));
    for (Py_ssize_t i = 0; i < n_features && i < n_columns; ++i) {
        columns[i] = x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        if (auto span = as_span(columns[i])) {
            span_of[i] = static_cast<int>(spans.size());
            spans.push_back(*span);
        }
    }
    std::vector<kn::Span> kernel_masks;
    std::vector<int> kernel_segment(segments.size(), -1);
    std::vector<std::int64_t> volume_of(segments.size(), -1);
    for (size_t k = 0; k < segments.size(); ++k) {
        if (!segments[k].span) continue;
        kernel_segment[k] = static_cast<int>(kernel_masks.size());
        volume_of[k] = kn::count_true(*segments[k].span);
        kernel_masks.push_back(*segments[k].span);
    }
    std::vector<kn::FeatureStats> stats;
    if (!spans.empty() && !kernel_masks.empty()) {
        std::int64_t block = numpy_sum_block();
        py::gil_scoped_release unlocked;
        stats = kn::profile_columns(spans, kernel_masks, block);
    }

    for (size_t k = 0; k < segments.size(); ++k) {
        ProfileSegment& seg = segments[k];
        auto x_rows = [&]() -> py::object {
            if (!seg.x_rows) seg.x_rows = x[seg.mask];
            return seg.x_rows;
        };
        py::object volume = volume_of[k] >= 0 ? py::int_(volume_of[k]) : py::int_(py::len(x_rows()));
        for (Py_ssize_t i = 0; i < n_features; ++i) {
            py::object name = names[py::int_(i)];
            const kn::ColumnStats *all = nullptr, *part = nullptr;
            if (span_of[i] >= 0 && kernel_segment[k] >= 0 && stats[span_of[i]].status == kn::Status::Ok) {
                all = &stats[span_of[i]].all;
                part = &stats[span_of[i]].segments[kernel_segment[k]];
                if (part->count == 0) all = part = nullptr;  // numpy's empty-slice warning and NaN
            }
            auto column_all = [&]() -> py::object {
                return columns[i] ? columns[i] : x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
            };
            // the segment's values of column i: one column selected, not every row copied
            auto column_segment = [&]() -> py::object {
                if (columns[i]) return columns[i][seg.mask];
                return x_rows()[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
            };

            // The entropies themselves are not kept, only whether they fail.
            // Where the kernel shows that a call can neither warn nor raise and
            // what class of value it gives (finite, -inf, above 1e-98), the
            // call is skipped; a division that would warn (-inf / -inf) is
            // made with stand-ins of the same values and type.
            bool segment_known = part && numpy_quiet && part->entropy_finite;
            bool overall_known =
                all && numpy_quiet && all->entropy_finite && (all->entropy_neg_inf || all->entropy_positive);
            py::tuple pair = py::make_tuple(seg.label, name);
            // numerator / denominator(): any failure, of the denominator's entropy too, is the pair's
            auto divide = [&](py::handle numerator, auto&& denominator) {
                try {
                    py::object ratio = py::reinterpret_borrow<py::object>(numerator) / denominator();
                } catch (py::error_already_set& e) {
                    if (!is_exception_subclass(e)) throw;
                    ratio_failed.append(pair);
                }
            };
            auto minus_inf_ratio = [&]() {
                if (!minus_inf) minus_inf = entropy(np().attr("array")(py::make_tuple(-1.0, 2.0)));
                divide(minus_inf, [&] { return minus_inf; });
            };
            if (segment_known && overall_known) {
                if (part->entropy_neg_inf && all->entropy_neg_inf) minus_inf_ratio();
            } else {
                py::object segment_entropy;
                try {
                    segment_entropy = entropy(column_segment());
                } catch (py::error_already_set& e) {
                    if (!is_exception_subclass(e)) throw;
                    entropy_failed.append(pair);
                    ratio_failed.append(pair);  // nothing to divide
                }
                if (segment_entropy) {
                    double value = PyFloat_AsDouble(segment_entropy.ptr());
                    bool plain = !(value == -1.0 && PyErr_Occurred());
                    if (!plain) {
                        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                        PyErr_Clear();
                    }
                    if (!overall_known || !plain) {
                        divide(segment_entropy, [&] { return entropy(column_all()); });
                    } else if (all->entropy_neg_inf) {
                        if (std::isinf(value)) minus_inf_ratio();
                    } else if (std::isfinite(value) && std::fabs(value) > 1e200) {
                        divide(segment_entropy, [&] { return entropy(column_all()); });  // may overflow
                    }
                }
            }

            py::object s, overall;
            std::pair<py::object, py::object> index;
            if (part && mean_metric) {
                s = py::float_(part->mean);
                overall = py::float_(all->mean);
                index = index_of(part->mean, all->mean);
            } else {
                s = metric(column_segment());
                overall = metric(column_all());
                index = index_of(s, overall);
            }
            const char* comparison = "within_avg_interval";
            if (truth(steal(PyObject_RichCompare(index.first.ptr(), upper.ptr(), Py_GT)))) comparison = "above_average";
            else if (truth(steal(PyObject_RichCompare(index.first.ptr(), lower.ptr(), Py_LT))))
                comparison = "below_average";
            profiler_data.append(
                py::make_tuple(seg.label, name, overall, s, index.first, index.second, comparison, volume));
        }
    }

    py::object pd = global("pd"), np_ = global("np");
    py::list segment_key = names_list({"segment"});
    py::list sort_keys = names_list({"segment", "rank_index"});
    py::object profile = pd.attr("DataFrame")(profiler_data, py::arg("columns") = names_list(kProfileColumns));
    // the NaN segment (rows without a cluster label) is ranked and kept like the others
    setitem(profile, py::str("rank_index"),
            profile.attr("groupby")(segment_key, py::arg("dropna") = false)["feature_index_ranking"].attr("rank")(
                py::arg("ascending") = false));
    py::object bias =
        pd.attr("DataFrame").attr("from_dict")(store.attr("segment_bias_metrics"), py::arg("orient") = "index");
    setitem(bias, py::str("segment"), bias.attr("index"));
    py::dict rename;
    rename[py::int_(0)] = "equal_opp_diff";
    py::object merged = profile
                            .attr("merge")(bias, py::arg("how") = "outer", py::arg("left_on") = segment_key,
                                           py::arg("right_on") = segment_key)
                            .attr("rename")(py::arg("columns") = rename);
    setitem(merged, py::str("limited_features_issue"),
            np_.attr("where")(steal(PyObject_RichCompare(py::object(merged["equal_opp_diff"]).ptr(),
                                                         features_threshold.ptr(), Py_GT)),
                              "limited_features_issue", "no_issue"));
    py::object sorted = merged.attr("sort_values")(sort_keys, py::arg("ascending") = false);
    py::object keep =
        steal(PyObject_RichCompare(py::object(sorted["group_volume"]).ptr(), group_threshold.ptr(), Py_GE));
    py::object clean = sorted.attr("loc")[keep];
    py::object json_clean = clean.attr("to_json")(py::arg("orient") = "split");
    py::object top =
        clean.attr("sort_values")(sort_keys, py::arg("ascending") = true)
            .attr("groupby")("segment", py::arg("dropna") = false)
            .attr("head")(5);
    py::object top5 = top[names_list(kUserVisible)];
    py::object json_top5 = top.attr("to_json")(py::arg("orient") = "split");

    store.attr("profiler_dataframe_clean") = clean;
    store.attr("profiler_dataframe_top5") = top5;
    if (truth(json_clean)) store.attr("profiler_json") = json_clean;
    if (truth(json_top5)) store.attr("profiler_json_top5") = json_top5;
    store_unless_empty(store, "entropy_segment_failed", entropy_failed);
    store_unless_empty(store, "relative_entropy_segment_failed", ratio_failed);
    return py::none();
}

}  // namespace

void define_profiler_step(py::module_ m) {
    define_step_class(
        m,
        {.name = "ProfilerStep",
         .doc = " Calculate entropy for every group * feature combination and compare it with the\n"
                "    value over all rows.\n\n"
                "    :param descriptive_metric: the function that describes a feature over a segment and\n"
                "        over all rows.\n"
                "    :param index_threshold: how large a difference, in percent, between a segment's value\n"
                "        and the overall value counts as above or below average.\n"
                "    :param limited_features_threshold: the segment bias-metric value above which a segment\n"
                "        has the limited-features issue.\n"
                "    :param group_threshold: the smallest number of training rows that a segment needs to\n"
                "        stay in the clean tables.\n"
                "    ",
         .init_params = {arg("descriptive_metric").d(m.attr("np").attr("mean")), arg("index_threshold").d(py::int_(20)),
                         arg("limited_features_threshold").d(py::float_(0.2)),
                         arg("group_threshold").d(py::int_(1000))},
         .execute_params = execute_plain(),
         .execute_slots = ExecutePlainArgs::slots,
         .execute = profiler_execute});
}

}  // namespace vorn::steps
