// ProtectedStatsStep: privileged against unprivileged groups in every segment,
// and the issue tables built from the comparison.
//
// Counting and correlations run in one kernel over the column buffers; cells the
// kernel cannot settle, and values that meet a threshold or nearly tie with a
// neighbour in their segment, are computed by numpy.corrcoef itself, so no issue
// and no rank depends on rounding. The tables are assembled by pandas.
#include "steps.hpp"

#include <pybind11/numpy.h>

#include "../../kernels/segment_stats.hpp"
#include "../../py/arrays.hpp"
#include "../../py/unlocked.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace vorn::steps {
namespace {

namespace kn = vorn::kernels;

// Kernel values within this distance of a threshold or of each other are
// recomputed by numpy (the kernel agrees with numpy to about 1e-13).
constexpr double kNear = 1e-9;

// `a <op> b`, element-wise for arrays and frames
py::object compared(py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

bool compare(py::handle a, py::handle b, int op) { return truth(compared(a, b, op)); }

// A threshold as a double for the nearness test; nothing when it is no number.
std::optional<double> as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return d;
}

bool near(double a, double b) { return std::fabs(a - b) <= kNear * std::max(1.0, std::fabs(b)); }

// ---------------------------------------------------------------- inputs

// The columns of a 2-D numeric array as kernel spans.
std::optional<std::vector<kn::Span>> matrix_columns(py::handle x) {
    if (!is_ndarray(x)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(x);
    if (a.ndim() != 2) return std::nullopt;
    auto t = kernel_dtype(a.dtype());
    if (!t) return std::nullopt;
    std::vector<kn::Span> cols;
    const char* base = static_cast<const char*>(a.data());
    for (py::ssize_t j = 0; j < a.shape(1); ++j)
        cols.push_back({base + j * a.strides(1), a.shape(0), a.strides(0), *t});
    return cols;
}

// A 1-D numeric (or, with `bool_only`, boolean) array of `rows` elements as a span.
std::optional<kn::Span> row_span(py::handle v, std::int64_t rows, bool bool_only) {
    auto s = as_span(v);
    if (!s || s->size != rows || (bool_only && s->dtype != kn::DType::Bool)) return std::nullopt;
    return s;
}

// One correlation: the kernel's value, or numpy's.
struct Cell {
    double v = NAN;
    bool ask = true;         // numpy has to compute it
    bool undefined = false;  // the kernel found it undefined (numpy would have warned)
};

struct Segment {
    py::object label, mask;
    std::int64_t volume = 0, priv_pos = 0, priv_neg = 0, unpriv_pos = 0, unpriv_neg = 0;
    std::vector<Cell> proxy, priv, unpriv;
    // numpy's row selections, made on first use
    py::object x_seg, prot_seg, x_priv, y_priv, x_unpriv, y_unpriv;
};

struct Inputs {
    py::object np, x_train, y_train, protected_train, bias_params, names;
    Py_ssize_t n_features = 0;
    // numpy's element-wise tests over the training rows
    py::object label_pos, label_neg, is_priv, is_unpriv;
    std::vector<Segment> segments;
};

// x[mask].shape[0]
std::int64_t selected_rows(py::handle x, py::handle mask) {
    return py::reinterpret_borrow<py::object>(x)[mask].attr("shape")[py::int_(0)].cast<std::int64_t>();
}

py::object and_(py::handle a, py::handle b) { return steal(PyNumber_And(a.ptr(), b.ptr())); }

// Counts of a segment the kernel did not take, the way numpy gives them.
void count_with_numpy(Inputs& in, Segment& s) {
    s.volume = selected_rows(in.x_train, s.mask);
    s.priv_pos = selected_rows(in.x_train, and_(and_(in.label_pos, in.is_priv), s.mask));
    s.priv_neg = selected_rows(in.x_train, and_(and_(in.label_neg, in.is_priv), s.mask));
    s.unpriv_pos = selected_rows(in.x_train, and_(and_(in.label_pos, in.is_unpriv), s.mask));
    s.unpriv_neg = selected_rows(in.x_train, and_(and_(in.label_neg, in.is_unpriv), s.mask));
}

Cell from_kernel(const kn::Corr& c) {
    Cell cell;
    if (c.status == kn::CorrStatus::Value) cell = {c.value, false, false};
    if (c.status == kn::CorrStatus::Undefined) cell = {NAN, false, true};
    return cell;
}

// numpy.corrcoef's 0/0 where a correlation is undefined goes through numpy's
// floating-point error handling; the kernel's undefined values do the same,
// once per table.
bool any_undefined(const std::vector<Segment>& segments, std::vector<Cell> Segment::* cells) {
    for (const Segment& s : segments)
        for (const Cell& c : s.*cells)
            if (c.undefined) return true;
    return false;
}

void warn_undefined(py::handle np) {
    const char* text = "invalid value encountered in divide";
    std::string mode = py::str(np.attr("geterr")()[py::str("invalid")]);
    if (mode == "ignore") return;
    if (mode == "raise") raise(PyExc_FloatingPointError, text);
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) < 0) throw py::error_already_set();
}

// Every count, and every correlation the kernel can settle.
void compute(Inputs& in) {
    if (in.segments.empty()) return;
    py::object x = in.x_train;
    std::int64_t rows = -1;
    auto columns = matrix_columns(x);
    if (columns) rows = py::reinterpret_borrow<py::array>(x).shape(0);
    auto lp = row_span(in.label_pos, rows, true), ln = row_span(in.label_neg, rows, true);
    auto pp = row_span(in.is_priv, rows, true), pu = row_span(in.is_unpriv, rows, true);
    const bool usable = columns && lp && ln && pp && pu;

    kn::SegmentStatsInput job;
    std::vector<size_t> taken;  // segment index of each kernel mask
    std::optional<kn::Span> prot, label;
    if (usable) {
        job.rows = rows;
        const auto F = std::min<std::size_t>(columns->size(), static_cast<std::size_t>(in.n_features));
        job.features.assign(columns->begin(), columns->begin() + F);
        job.label_pos = *lp, job.label_neg = *ln, job.is_priv = *pp, job.is_unpriv = *pu;
        prot = row_span(in.protected_train, rows, false);
        label = row_span(in.y_train, rows, false);
        job.protected_values = prot ? &*prot : nullptr;
        job.label = label ? &*label : nullptr;
        for (size_t k = 0; k < in.segments.size(); ++k) {
            auto m = row_span(in.segments[k].mask, rows, true);
            if (!m) continue;
            job.masks.push_back(*m);
            taken.push_back(k);
        }
    }
    std::vector<kn::SegmentStats> results;
    if (!job.masks.empty()) {
        const auto values = job.rows * static_cast<std::int64_t>(job.features.size() + job.masks.size());
        results = unlocked(values, [&](int limit) { return kn::segment_stats(job, limit); });
    }

    std::vector<bool> done(in.segments.size(), false);
    for (size_t r = 0; r < results.size(); ++r) {
        Segment& s = in.segments[taken[r]];
        const kn::SegmentStats& k = results[r];
        s.volume = k.volume, s.priv_pos = k.priv_pos, s.priv_neg = k.priv_neg;
        s.unpriv_pos = k.unpriv_pos, s.unpriv_neg = k.unpriv_neg;
        s.proxy.resize(in.n_features), s.priv.resize(in.n_features), s.unpriv.resize(in.n_features);
        for (size_t j = 0; j < k.proxy.size(); ++j) {
            s.proxy[j] = from_kernel(k.proxy[j]);
            s.priv[j] = from_kernel(k.corr_priv[j]);
            s.unpriv[j] = from_kernel(k.corr_unpriv[j]);
        }
        done[taken[r]] = true;
    }
    for (size_t k = 0; k < in.segments.size(); ++k) {
        if (done[k]) continue;
        Segment& s = in.segments[k];
        count_with_numpy(in, s);
        s.proxy.assign(in.n_features, Cell{});
        s.priv.assign(in.n_features, Cell{});
        s.unpriv.assign(in.n_features, Cell{});
    }
}

// ---------------------------------------------------------------- numpy's own correlations

py::tuple column_index(Py_ssize_t i) { return py::make_tuple(py::slice(py::none(), py::none(), py::none()), i); }

// numpy.corrcoef(a[:, i], b)[0][1]
double corrcoef(Inputs& in, py::handle a, py::handle b, Py_ssize_t i) {
    py::object col = py::reinterpret_borrow<py::object>(a)[column_index(i)];
    py::object r = in.np.attr("corrcoef")(col, b)[py::int_(0)][py::int_(1)];
    double v = PyFloat_AsDouble(r.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

enum class Kind { Proxy, Priv, Unpriv };

void ask_numpy(Inputs& in, Segment& s, Kind kind, Py_ssize_t i) {
    py::object x = in.x_train;
    Cell* cell;
    if (kind == Kind::Proxy) {
        if (!s.x_seg) s.x_seg = x[s.mask], s.prot_seg = in.protected_train[s.mask];
        s.proxy[i].v = corrcoef(in, s.x_seg, s.prot_seg, i);
        cell = &s.proxy[i];
    } else if (kind == Kind::Priv) {
        if (!s.x_priv) {
            py::object m = and_(in.is_priv, s.mask);
            s.x_priv = x[m], s.y_priv = in.y_train[m];
        }
        s.priv[i].v = corrcoef(in, s.x_priv, s.y_priv, i);
        cell = &s.priv[i];
    } else {
        if (!s.x_unpriv) {
            py::object m = and_(in.is_unpriv, s.mask);
            s.x_unpriv = x[m], s.y_unpriv = in.y_train[m];
        }
        s.unpriv[i].v = corrcoef(in, s.x_unpriv, s.y_unpriv, i);
        cell = &s.unpriv[i];
    }
    cell->ask = false;
}

// A value meeting a threshold, or so close to zero that the kernel's rounding
// could be all of it, is left to numpy.
bool settle_with_numpy(double v, std::optional<double> threshold) {
    if (std::isnan(v)) return false;
    return near(v, 0.0) || (threshold && near(v, *threshold));
}

// Features whose value (by `value_of`) lies within kNear of another's in the
// same segment; NaN values never tie.
template <class ValueOf>
std::vector<Py_ssize_t> near_ties(Py_ssize_t n, ValueOf value_of) {
    std::vector<std::pair<double, Py_ssize_t>> vals;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = value_of(i);
        if (!std::isnan(v)) vals.push_back({v, i});
    }
    std::sort(vals.begin(), vals.end());
    std::vector<Py_ssize_t> out;
    for (size_t k = 0; k + 1 < vals.size(); ++k) {
        if (!near(vals[k + 1].first, vals[k].first)) continue;
        out.push_back(vals[k].second);
        out.push_back(vals[k + 1].second);
    }
    return out;
}

// ---------------------------------------------------------------- pandas helpers

py::object column(py::handle df, const char* name) { return py::reinterpret_borrow<py::object>(df)[py::str(name)]; }

py::object loc(py::handle df, py::handle rows) { return df.attr("loc")[rows]; }

py::object rename(py::handle df, std::initializer_list<std::pair<py::object, const char*>> names) {
    py::dict columns;
    for (auto& [from, to] : names) columns[from] = py::str(to);
    return df.attr("rename")(py::arg("columns") = columns);
}

py::object split_json(py::handle df) { return df.attr("to_json")(py::arg("orient") = "split"); }

// df.loc[df[name] >= threshold]
py::object at_least(py::handle df, const char* name, py::handle threshold) {
    return loc(df, compared(column(df, name), threshold, Py_GE));
}

py::object not_equal(py::handle series, const char* value) { return compared(series, py::str(value), Py_NE); }

// ---------------------------------------------------------------- phases

struct Tables {
    py::object sampling, sampling_clean, sampling_json;
    py::object proxy, proxy_clean, proxy_json;
    py::object corr, corr_clean, corr_json;
    py::object issues, issues_json, summary, summary_json;
};

const char* sample_size_issue(py::handle self, const Segment& s) {
    const double vp = static_cast<double>(s.priv_neg + s.priv_pos);
    const double vu = static_cast<double>(s.unpriv_neg + s.unpriv_pos);
    py::object threshold = self.attr("sampling_threshold");
    // difference over sum, plus 1, times 100
    py::float_ unpriv_index(100 * (1 + (vu - vp) / (vu + vp)));
    if (compare(unpriv_index, threshold, Py_LT)) return "low_unpriv_sample";
    py::float_ priv_index(100 * (1 + (vp - vu) / (vu + vp)));
    if (compare(priv_index, threshold, Py_LT)) return "low_priv_sample";
    return "no_issue";
}

const char* sample_skew_issue(py::handle self, const Segment& s) {
    const double unpriv_share = static_cast<double>(s.unpriv_pos) / static_cast<double>(s.unpriv_neg + s.unpriv_pos);
    const double priv_share = static_cast<double>(s.priv_pos) / static_cast<double>(s.priv_neg + s.priv_pos);
    py::object threshold = self.attr("skew_threshold");
    if (compare(py::float_(unpriv_share - priv_share), threshold, Py_GT)) return "skewed_priv_sample";
    if (compare(py::float_(priv_share - unpriv_share), threshold, Py_GT)) return "skewed_unpriv_sample";
    return "no_issue";
}

void sampling_phase(py::handle self, Inputs& in, Tables& t) {
    py::list data;
    for (const Segment& s : in.segments) {
        const bool missing = s.priv_pos == 0 || s.priv_neg == 0 || s.unpriv_pos == 0 || s.unpriv_neg == 0;
        const char* issue1 = missing ? "missing_sample" : "no_issue";
        const char* issue2 = missing ? "missing_sample" : sample_size_issue(self, s);
        const char* issue3 = missing ? "missing_sample" : sample_skew_issue(self, s);
        data.append(py::make_tuple(s.label, s.priv_pos, s.priv_neg, s.unpriv_pos, s.unpriv_neg, issue1, issue2, issue3,
                                   s.volume));
    }
    py::list columns = str_list({"segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
                                 "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"});
    t.sampling = global("pd").attr("DataFrame")(data, py::arg("columns") = columns);
    t.sampling_clean = at_least(t.sampling, "group_volume", self.attr("group_threshold"));
    t.sampling_json = split_json(t.sampling_clean);
}

// Ranks the table's `value` column within each segment and sorts by segment and rank.
// A segment labelled NaN (a caller's own masks) is ranked like any other.
py::object rank_and_sort(py::object df, const char* value, const char* rank, bool ascending) {
    setitem(df, py::str(rank),
            df.attr("groupby")(str_list({"segment"}), py::arg("dropna") = false)[py::str(value)].attr("rank")(
                py::arg("ascending") = false));
    df = df.attr("sort_values")(str_list({"segment", rank}), py::arg("ascending") = ascending);
    return df;
}

void proxy_phase(py::handle self, Inputs& in, Tables& t) {
    py::object threshold = self.attr("proxy_threshold");
    auto thr = as_double(threshold);
    const Py_ssize_t F = in.n_features;
    for (Segment& s : in.segments) {
        for (Py_ssize_t i = 0; i < F; ++i)
            if (s.proxy[i].ask) ask_numpy(in, s, Kind::Proxy, i);
        for (Py_ssize_t i = 0; i < F; ++i)
            if (settle_with_numpy(std::fabs(s.proxy[i].v), thr)) ask_numpy(in, s, Kind::Proxy, i);
        for (Py_ssize_t i : near_ties(F, [&](Py_ssize_t i) { return s.proxy[i].v; })) ask_numpy(in, s, Kind::Proxy, i);
    }
    if (any_undefined(in.segments, &Segment::proxy)) warn_undefined(in.np);
    py::object float64 = in.np.attr("float64");
    py::list data;
    for (Segment& s : in.segments) {
        for (Py_ssize_t i = 0; i < F; ++i) {
            const double v = s.proxy[i].v;
            const char* issue = compare(float64(std::fabs(v)), threshold, Py_GT) ? "proxy_issue" : "no_issue";
            data.append(py::make_tuple(s.label, in.names[py::int_(i)], float64(v), issue, s.volume));
        }
    }
    py::list columns = str_list({"segment", "feature_name", "correlation", "proxy_issue", "group_volume"});
    t.proxy = global("pd").attr("DataFrame")(data, py::arg("columns") = columns);
    t.proxy = rank_and_sort(t.proxy, "correlation", "rank_proxy", true);
    t.proxy_clean = at_least(t.proxy, "group_volume", self.attr("group_threshold"));
    t.proxy_json = split_json(t.proxy_clean);
}

double abs_diff(const Segment& s, Py_ssize_t i) { return std::fabs(std::fabs(s.unpriv[i].v) - std::fabs(s.priv[i].v)); }

void corr_phase(py::handle self, Inputs& in, Tables& t) {
    py::object threshold = self.attr("correlation_threshold");
    auto thr = as_double(threshold);
    const Py_ssize_t F = in.n_features;
    auto both = [&](Segment& s, Py_ssize_t i) {
        ask_numpy(in, s, Kind::Priv, i);
        ask_numpy(in, s, Kind::Unpriv, i);
    };
    for (Segment& s : in.segments) {
        for (Py_ssize_t i = 0; i < F; ++i) {
            if (s.priv[i].ask) ask_numpy(in, s, Kind::Priv, i);
            if (s.unpriv[i].ask) ask_numpy(in, s, Kind::Unpriv, i);
        }
        for (Py_ssize_t i = 0; i < F; ++i) {
            if (settle_with_numpy(abs_diff(s, i), thr)) both(s, i);
        }
        for (Py_ssize_t i : near_ties(F, [&](Py_ssize_t i) { return abs_diff(s, i); })) both(s, i);
    }
    if (any_undefined(in.segments, &Segment::priv) || any_undefined(in.segments, &Segment::unpriv))
        warn_undefined(in.np);
    py::object float64 = in.np.attr("float64");
    py::list data;
    for (Segment& s : in.segments) {
        for (Py_ssize_t i = 0; i < F; ++i) {
            const double cp = std::fabs(s.priv[i].v), cu = std::fabs(s.unpriv[i].v);
            py::object diff = float64(std::fabs(cu - cp));
            const char* issue = compare(diff, threshold, Py_LT) ? "no_issue" : "correlation_issue";
            data.append(
                py::make_tuple(s.label, in.names[py::int_(i)], float64(cp), float64(cu), diff, issue, s.volume));
        }
    }
    py::list columns = str_list({"segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                 "correlation_difference", "correlation_issue", "group_volume"});
    t.corr = global("pd").attr("DataFrame")(data, py::arg("columns") = columns);
    t.corr = rank_and_sort(t.corr, "correlation_difference", "rank_corr_diff", false);
    t.corr_clean = at_least(t.corr, "group_volume", self.attr("group_threshold"));
    t.corr_json = split_json(t.corr_clean);
}

// df.groupby(keys)[value].apply(list).reset_index(name=name). Group keys are
// asked for explicitly: the same result, without pandas 1.5's warning about
// empty groupings. Rows with a missing key are left out unless `missing_keys`.
py::object listed(py::handle df, py::list keys, const char* value, const char* name, bool missing_keys = false) {
    return df.attr("groupby")(keys, py::arg("group_keys") = true, py::arg("dropna") = !missing_keys)[py::str(value)]
        .attr("apply")(global("list"))
        .attr("reset_index")(py::arg("name") = name);
}

// The feature lists per segment and flagged issue of a correlation or proxy table.
py::object feature_lists(py::handle df, const char* issue) {
    // a segment labelled NaN has its features listed like any other segment
    py::object lists = listed(df, str_list({"segment", issue}), "feature_name", "Features", true);
    return loc(lists, not_equal(column(lists, issue), "no_issue"));
}

// df[[segment, column, ...]] renamed, keeping the rows `keep` selects.
py::object issue_frame(py::handle df, py::list columns, std::initializer_list<std::pair<py::object, const char*>> names,
                       const std::function<py::object(py::handle)>& keep) {
    py::object frame = rename(py::reinterpret_borrow<py::object>(df)[columns], names);
    return keep ? loc(frame, keep(column(frame, "issue"))) : frame;
}

void issues_phase(py::handle self, py::handle store, Inputs& in, Tables& t) {
    py::object np = in.np, pd = global("pd");
    py::object bias =
        pd.attr("DataFrame").attr("from_dict")(store.attr("segment_bias_metrics"), py::arg("orient") = "index");
    setitem(bias, py::str("segment"), bias.attr("index"));
    bias = rename(bias, {{py::int_(0), "equal_opp_diff"}});
    py::object above = compared(column(bias, "equal_opp_diff"), self.attr("limited_features_threshold"), Py_GT);
    setitem(bias, py::str("limited_features_issue"), np.attr("where")(above, "limited_features_issue", "no_issue"));
    py::object enough = compared(column(t.sampling, "group_volume"), self.attr("group_threshold"), Py_GE);
    setitem(t.sampling, py::str("group_volume_issue"), np.attr("where")(enough, "no_volume_issue", "low_volume_group"));

    py::object corr_lists = feature_lists(t.corr, "correlation_issue");
    py::object proxy_lists = feature_lists(t.proxy, "proxy_issue");

    auto not_no_issue = [](py::handle issue) { return not_equal(issue, "no_issue"); };
    py::str issue("issue");
    py::object skew =
        issue_frame(t.sampling, str_list({"segment", "sample_issue3"}), {{py::str("sample_issue3"), "issue"}},
                    [](py::handle i) { return compared(i, py::str("skewed_unpriv_sample"), Py_EQ); });
    py::object volume = issue_frame(t.sampling, str_list({"segment", "group_volume_issue"}),
                                    {{py::str("group_volume_issue"), "issue"}}, nullptr);
    py::object limited = issue_frame(bias, str_list({"segment", "limited_features_issue"}),
                                     {{py::str("limited_features_issue"), "issue"}}, not_no_issue);
    py::object corr = issue_frame(
        corr_lists, str_list({"segment", "correlation_issue", "Features"}),
        {{py::str("correlation_issue"), "issue"}, {py::str("Features"), "Features_correlation"}}, not_no_issue);
    py::object proxy =
        issue_frame(proxy_lists, str_list({"segment", "proxy_issue", "Features"}),
                    {{py::str("proxy_issue"), "issue"}, {py::str("Features"), "Features_proxy"}}, not_no_issue);

    // The six outer merges on the segment (then the segment and issue): no two frames share an
    // issue value and none repeats a key, so each merge keeps the rows so far and appends the
    // new frame's rows in their order. Built as that union directly, so the row labels are the
    // same on pandas versions whose outer merges sort the keys.
    py::object merged = t.sampling[str_list({"segment"})].attr("copy")();
    py::object issue2 = column(t.sampling, "sample_issue2");
    setitem(merged, py::str("issue"), issue2.attr("where")(not_equal(issue2, "no_issue")));
    merged =
        pd.attr("concat")(py::make_tuple(merged, skew, volume, limited, corr, proxy), py::arg("ignore_index") = true);
    setitem(merged, py::str("features"),
            np.attr("where")(column(merged, "Features_proxy").attr("isnull")(), column(merged, "Features_correlation"),
                             column(merged, "Features_proxy")));
    t.issues = merged[str_list({"segment", "issue", "features"})].attr("sort_values")(str_list({"segment", "issue"}),
                                                                                      py::arg("ascending") = true);
    t.issues_json = split_json(t.issues);
}

void summary_phase(Inputs& in, Tables& t) {
    py::object np = in.np, pd = global("pd");
    // The outer merge with the sampling flags: every segment of the sampling table has its
    // volume row in the issue table, so nothing comes from the right alone and the merge keeps
    // the issue table's order; a left merge says so on pandas versions whose outer merges sort.
    py::object init = t.issues.attr("merge")(t.sampling[str_list({"group_volume_issue", "segment", "sample_issue1"})],
                                             py::arg("how") = "left", py::arg("on") = str_list({"segment"}));
    py::object kept = and_(not_equal(column(init, "sample_issue1"), "missing_sample"),
                           not_equal(column(init, "group_volume_issue"), "low_volume_group"));
    py::object clean2 = loc(init, kept).attr("explode")("features");
    py::object features = column(clean2, "features");
    setitem(clean2, py::str("features"), np.attr("where")(features.attr("isnull")(), "N/A", features));
    py::object clean3 = listed(clean2[str_list({"segment", "issue", "features"})], str_list({"issue", "features"}),
                               "segment", "segments");
    py::object issue = column(t.issues, "issue");
    py::object either = steal(PyNumber_Or(compared(issue, py::str("missing_sample"), Py_EQ).ptr(),
                                          compared(issue, py::str("low_volume_group"), Py_EQ).ptr()));
    py::object missing = loc(t.issues, either);
    py::object missing2 = listed(missing, str_list({"issue"}), "segment", "segments");
    // DataFrame.append(other): row labels kept, missing columns filled
    py::object clean4 = pd.attr("concat")(py::make_tuple(clean3, missing2));
    t.summary = loc(clean4, not_equal(column(clean4, "issue"), "no_volume_issue"));
    t.summary_json = split_json(t.summary);
}

// ---------------------------------------------------------------- execute

const char* const kTableFields[] = {
    "sampling_dataframe_clean", "sampling_json",       "proxy_dataframe_clean",  "proxy_json",
    "corr_dataframe_clean",     "corr_json",           "issues_dataframe_final", "issues_json",
    "issues_summary",           "issues__summary_json"};

void publish(py::handle store, const Tables& t) {
    py::object values[] = {t.sampling_clean, t.sampling_json, t.proxy_clean, t.proxy_json, t.corr_clean,
                           t.corr_json,      t.issues,        t.issues_json, t.summary,    t.summary_json};
    for (size_t k = 0; k < 10; ++k) {
        // JSON texts only when not empty; an empty one must not leave an earlier run's text
        if (k % 2 == 1 && !truth(values[k])) {
            delattr_if_present(store, kTableFields[k]);
            continue;
        }
        py::setattr(store, kTableFields[k], values[k]);
    }
}

void record_thresholds(py::handle self, py::handle store) {
    py::object thresholds = thresholds_of(store);
    py::list entries;
    for (const char* name : {"group_threshold", "sampling_threshold", "skew_threshold", "correlation_threshold",
                             "limited_features_threshold"})
        entries.append(py::make_tuple("ProtectedStatsStep", name, self.attr(name)));
    thresholds.attr("extend")(entries);
}

Inputs read_inputs(py::handle store) {
    Inputs in;
    in.np = global("np");
    py::object masks = store.attr("segment_labels");
    for (py::handle label : masks) {
        Segment s;
        s.label = py::reinterpret_borrow<py::object>(label);
        s.mask = masks[label];
        in.segments.push_back(std::move(s));
    }
    if (in.segments.empty()) return in;
    py::object dataset = store.attr("dataset");
    in.x_train = dataset.attr("x_train");
    in.y_train = dataset.attr("y_train");
    in.protected_train = dataset.attr("protected_train");
    in.bias_params = store.attr("bias_params");
    in.label_pos = compared(in.y_train, in.bias_params.attr("positive_outcome_label"), Py_EQ);
    in.label_neg = compared(in.y_train, in.bias_params.attr("negative_outcome_label"), Py_EQ);
    in.is_priv = compared(in.protected_train, in.bias_params.attr("privileged"), Py_EQ);
    in.is_unpriv = compared(in.protected_train, in.bias_params.attr("unprivileged"), Py_EQ);
    in.names = dataset.attr("get_dataset_column_names")();
    in.n_features = py::len(in.names);
    return in;
}

py::object protected_stats_execute(Args& a) {
    py::handle self = a[ExecutePlainArgs::self], pipeline = a[ExecutePlainArgs::pipeline];
    py::object store = pipeline.attr("store");
    record_thresholds(self, store);
    Tables t;
    try {
        Inputs in = read_inputs(store);
        compute(in);
        sampling_phase(self, in, t);
        proxy_phase(self, in, t);
        corr_phase(self, in, t);
        issues_phase(self, store, in, t);
        summary_phase(in, t);
    } catch (...) {
        // a failed run leaves no table of an earlier run to be read as current
        py::error_scope pending;
        for (const char* field : kTableFields)
            if (PyObject_DelAttrString(store.ptr(), field) < 0) PyErr_Clear();
        throw;
    }
    publish(store, t);
    return py::none();
}

}  // namespace

void define_protected_stats_step(py::module_ m) {
    define_step_class(
        m, {.name = "ProtectedStatsStep",
            .doc = R"( Calculate stats for unprivileged vs. privileged groups in every segment and build the
    issue tables.

    :param sampling_threshold: the sample index below which a group counts as
        under-sampled.
    :param skew_threshold: the largest difference between the two groups' shares of rows
        with the positive outcome that is not an issue.
    :param limited_features_threshold: the segment bias-metric value above which a segment
        has the limited-features issue.
    :param correlation_threshold: the threshold on the difference between the groups in a
        feature's correlation with the label.
    :param proxy_threshold: the absolute correlation of a feature with the protected values
        above which the feature is a proxy.
    :param group_threshold: the smallest number of training rows that a segment needs to
        stay in the clean tables.
    )",
            .init_params = {arg("sampling_threshold").d(py::int_(80)), arg("skew_threshold").d(py::float_(0.2)),
                            arg("limited_features_threshold").d(py::float_(0.2)),
                            arg("correlation_threshold").d(py::float_(0.2)), arg("proxy_threshold").d(py::float_(0.5)),
                            arg("group_threshold").d(py::int_(1000))},
            .execute_params = ExecutePlainArgs::params(),
            .execute = protected_stats_execute});
}

}  // namespace vorn::steps
