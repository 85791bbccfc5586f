// vorn_core.metrics: the fairness metric functions, their per-group forms and
// the count of changed predictions.
//
// Every value is defined by numpy expressions over the arrays (element-wise
// `==`, `&`, the built-in `sum`). Plain 1-D numeric arrays take a native path:
// one pass of the counting kernel, the rates then formed from the counts the
// way numpy forms them. Everything else (object and string arrays, lists,
// pandas objects, broadcasting, mismatched lengths, scalars the kernel cannot
// compare exactly) runs the numpy expressions themselves, so both paths give
// the same values, types, warnings and errors.
#include "metrics.hpp"

#include "py/binding.hpp"
#include "py/arrays.hpp"
#include "py/unlocked.hpp"

#include <pybind11/numpy.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "kernels/counts.hpp"

namespace vorn {
namespace {

namespace kn = vorn::kernels;

Ref FnDiff, FnProtected;
Ref GroupKwnames, S_name, S_privileged, S_unprivileged, Zero;

bool nonzero(py::handle v) {  // `v != 0`
    int r = PyObject_RichCompareBool(v.ptr(), Zero.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object f64(double v) {
    py::float_ f(v);
    return steal(PyObject_CallOneArg(global("np").attr(VORN_STR("float64")).ptr(), f.ptr()));
}

// builtins.sum over a 1-D bool array is 0 + np.bool_ + ...: an np.int64, or
// the int 0 when the array is empty.
py::object count_result(std::int64_t count, std::int64_t rows) {
    if (rows == 0) return py::int_(0);
    return steal(PyObject_CallOneArg(global("np").attr(VORN_STR("int64")).ptr(), py::int_(count).ptr()));
}

py::object np_nan() { return global("np").attr(VORN_STR("nan")); }

// rate = a / b of two counts (numpy converts both to float64, then divides).
py::object rate(std::int64_t a, std::int64_t b) {
    if (b == 0) return np_nan();
    return f64(static_cast<double>(a) / static_cast<double>(b));
}

// ---------------------------------------------------------------- array views

// A 1-D ndarray of a dtype the kernel reads, in native byte order.
bool to_span(py::handle h, kn::Span& out) {
    auto span = as_span(h);
    if (span) out = *span;
    return span.has_value();
}

bool to_scalar(py::handle h, kn::Scalar& out) {
    auto s = as_scalar(h);
    if (s) out = *s;
    return s.has_value();
}

// A scalar compared with `array`, when the kernel's `==` is the running
// numpy's for the pair (numpy 2 compares some float pairs at another width).
bool scalar_for(const kn::Span& array, py::handle h, kn::Scalar& out) {
    return to_scalar(h, out) && same_equality_everywhere(array.dtype, out);
}

// A scalar the metric ignores: any comparable stand-in keeps the kernel usable.
kn::Scalar scalar_or_unused(const kn::Span& array, py::handle h, bool used, bool& ok) {
    kn::Scalar s;
    if (!scalar_for(array, h, s) && used) ok = false;
    return s;
}

// ---------------------------------------------------------------- numpy forms

// builtins.sum over the truth values of `x`; 1-D bool arrays are counted here
// with the same result (np.int64, or int 0 when empty).
py::object count(py::handle x) {
    if (is_ndarray(x)) {
        auto* a = py::detail::array_proxy(x.ptr());
        auto* d = py::detail::array_descriptor_proxy(a->descr);
        if (a->nd == 1 && d->kind == 'b') {
            std::int64_t n = a->dimensions[0], stride = a->strides[0], c = 0;
            const char* p = a->data;
            for (std::int64_t i = 0; i < n; ++i) c += p[i * stride] != 0;
            return count_result(c, n);
        }
    }
    return global("sum")(x);
}

py::object rate_of(py::handle num, py::handle den) {
    if (!nonzero(den)) return np_nan();
    return steal(PyNumber_TrueDivide(num.ptr(), den.ptr()));
}

// The rate of rows predicted right among the rows labelled `outcome`.
py::object outcome_rate_numpy(py::handle pred, py::handle label, py::handle outcome) {
    py::object correct = count(band(eq(pred, label), eq(label, outcome)));
    py::object all = count(eq(label, outcome));
    return rate_of(correct, all);
}

py::object accuracy_numpy(py::handle pred, py::handle label) {
    py::object mean = global("np").attr(VORN_STR("mean"))(eq(pred, label));
    return global("round")(mean, 2);
}

py::object demographic_parity_numpy(py::handle pred, py::handle pos) {
    py::object n = count(eq(pred, pos));
    Py_ssize_t len = PyObject_Length(pred.ptr());
    if (len < 0) throw py::error_already_set();
    return rate_of(n, py::int_(len));
}

// ---------------------------------------------------------------- metric values

enum class Kind { Accuracy, TruePos, TrueNeg, Parity };

py::object accuracy_from(std::int64_t correct, std::int64_t rows) {
    return global("round")(f64(static_cast<double>(correct) / static_cast<double>(rows)), 2);
}

py::object accuracy_value(py::handle pred_in, py::handle label_in) {
    py::object asarray = global("np").attr(VORN_STR("asarray"));
    py::object pred = asarray(pred_in), label = asarray(label_in);
    kn::Span sp, sl;
    if (to_span(pred, sp) && to_span(label, sl) && sp.size == sl.size && sp.size > 0) {
        kn::Scalar unused;
        auto r = unlocked(2 * sp.size, [&] { return kn::confusion_counts(sp, sl, unused, unused); });
        if (r.status == kn::Status::Ok) return accuracy_from(r.counts.correct, r.counts.rows);
    }
    return accuracy_numpy(pred, label);
}

py::object true_rate_value(Kind kind, py::handle pred, py::handle label, py::handle outcome) {
    kn::Span sp, sl;
    kn::Scalar s;
    if (to_span(pred, sp) && to_span(label, sl) && sp.size == sl.size && scalar_for(sl, outcome, s)) {
        auto r = unlocked(2 * sp.size, [&] { return kn::confusion_counts(sp, sl, s, s); });
        if (r.status == kn::Status::Ok)
            return kind == Kind::TruePos ? rate(r.counts.true_pos, r.counts.label_pos)
                                         : rate(r.counts.true_neg, r.counts.label_neg);
    }
    return outcome_rate_numpy(pred, label, outcome);
}

py::object parity_value(py::handle pred, py::handle pos) {
    kn::Span sp;
    kn::Scalar s;
    if (to_span(pred, sp) && scalar_for(sp, pos, s)) {
        auto r = unlocked(sp.size, [&] { return kn::confusion_counts(sp, sp, s, s); });
        if (r.status == kn::Status::Ok) return rate(r.counts.pred_pos, r.counts.rows);
    }
    return demographic_parity_numpy(pred, pos);
}

py::dict one(py::handle key, py::handle value) {
    py::dict d;
    d[key] = value;
    return d;
}

// ---------------------------------------------------------------- the metrics

// The package's metrics in module order, each identified by this one row. A
// metric with a `rate` calls that module function, looked up at call time.
struct Metric {
    const char* name;
    const char* label;  // its METRIC_LABELS entry
    Kind kind;
    const char* rate = nullptr;
    Ref fn, key;     // the function and its result key (the interned name), made at import
    Ref rate_names;  // a rate's keywords when another metric calls it
};

Metric kMetrics[] = {
    {.name = "accuracy", .label = "Accuracy", .kind = Kind::Accuracy},
    {.name = "true_pos_rate", .label = "True Positive Rate", .kind = Kind::TruePos},
    {.name = "true_neg_rate", .label = "True Negative Rate", .kind = Kind::TrueNeg},
    {.name = "demographic_parity", .label = "Demographic Parity", .kind = Kind::Parity},
    {.name = "equal_odds_tpr", .label = "Equal Odds TPR", .kind = Kind::TruePos, .rate = "true_pos_rate"},
    {.name = "equal_odds_tnr", .label = "Equal Odds TNR", .kind = Kind::TrueNeg, .rate = "true_neg_rate"},
    {.name = "equal_opportunity", .label = "Equal Opportunity", .kind = Kind::TruePos, .rate = "true_pos_rate"},
};

const Metric& metric_named(const char* name) {
    for (const Metric& metric : kMetrics)
        if (std::strcmp(metric.name, name) == 0) return metric;
    throw std::logic_error(std::string("no metric ") + name);
}

// The row of one of the package's own metrics; null for any other function,
// and for a delegating metric whose rate function is patched in the module.
const Metric* package_metric(py::handle fn) {
    for (const Metric& metric : kMetrics) {
        if (metric.fn.ptr() != fn.ptr()) continue;
        if (metric.rate) {
            const Metric& rate = metric_named(metric.rate);
            RunningAs running(fn);  // its rate as the metric's own module has it (steps call this too)
            if (global(rate.key.get()).ptr() != rate.fn.ptr()) return nullptr;
        }
        return &metric;
    }
    return nullptr;
}

VORN_SIGNATURE(PairArgs, (pred, .none()), (label, .none()), (kwargs, .starstar()));
VORN_SIGNATURE(PositiveRateArgs, (pred, .none()), (label, .none()), (positive_outcome_label, .none()),
               (kwargs, .starstar()));
VORN_SIGNATURE(NegativeRateArgs, (pred, .none()), (label, .none()), (negative_outcome_label, .none()),
               (kwargs, .starstar()));
VORN_SIGNATURE(ParityArgs, (pred, .none()), (positive_outcome_label, .none()), (kwargs, .starstar()));
static_assert(size_t{PositiveRateArgs::positive_outcome_label} == size_t{NegativeRateArgs::negative_outcome_label});

std::vector<Param> metric_params(Kind kind, py::module_ m) {
    switch (kind) {
        case Kind::Accuracy:
            return PairArgs::params(m);
        case Kind::TruePos:
            return PositiveRateArgs::params(m);
        case Kind::TrueNeg:
            return NegativeRateArgs::params(m);
        case Kind::Parity:
            return ParityArgs::params(m);
    }
    throw std::logic_error("unknown metric kind");
}

// A metric's value from its arguments: the rate metrics call their rate function.
py::object metric_value(const Metric& metric, Args& a) {
    switch (metric.kind) {
        case Kind::Accuracy:
            return accuracy_value(a[PairArgs::pred], a[PairArgs::label]);
        case Kind::Parity:
            return parity_value(a[ParityArgs::pred], a[ParityArgs::positive_outcome_label]);
        case Kind::TruePos:
        case Kind::TrueNeg:
            break;
    }
    py::handle pred = a[PositiveRateArgs::pred], label = a[PositiveRateArgs::label];
    py::handle outcome = a[PositiveRateArgs::positive_outcome_label];
    if (!metric.rate) return true_rate_value(metric.kind, pred, label, outcome);
    const Metric& rate = metric_named(metric.rate);
    py::object fn = global(rate.key.get());
    if (fn.ptr() == rate.fn.ptr()) return true_rate_value(metric.kind, pred, label, outcome);
    PyObject* args[] = {pred.ptr(), label.ptr(), outcome.ptr()};
    py::object r = steal(PyObject_Vectorcall(fn.ptr(), args, 0, rate.rate_names.ptr()));
    return getitem(r, rate.key.get());
}

VORN_SIGNATURE(GroupArgs, (metric), (pred), (label), (protected_), (privileged), (unprivileged),
               (positive_outcome_label), (negative_outcome_label));
VORN_SIGNATURE(ChangeArgs, (predi), (predf), (positive_outcome_label), (negative_outcome_label));

// ---------------------------------------------------------------- group comparison

struct GroupValues {
    py::object priv, unpriv;
};

// A metric's value on one group from its counts; `pred` and `label` are the
// whole arrays (an empty group's accuracy is numpy's mean of nothing, with its
// warnings).
py::object value_from(Kind kind, const kn::ConfusionCounts& c, py::handle pred, py::handle label) {
    switch (kind) {
        case Kind::Accuracy:
            if (c.rows == 0) {
                py::object empty = steal(PySlice_New(Zero.ptr(), Zero.ptr(), nullptr));
                return accuracy_numpy(getitem(pred, empty), getitem(label, empty));
            }
            return accuracy_from(c.correct, c.rows);
        case Kind::TruePos:
            return rate(c.true_pos, c.label_pos);
        case Kind::TrueNeg:
            return rate(c.true_neg, c.label_neg);
        case Kind::Parity:
            return rate(c.pred_pos, c.rows);
    }
    return py::none();
}

// One of the package's own metrics, evaluated per group from one kernel pass.
bool fused_groups(py::handle metric, py::handle pred, py::handle label, py::handle prot, py::handle priv,
                  py::handle unpriv, py::handle pos, py::handle neg, GroupValues& out) {
    const Metric* known = package_metric(metric);
    if (!known) return false;
    Kind kind = known->kind;

    kn::Span sp, sl, sg;
    if (!to_span(pred, sp) || !to_span(prot, sg)) return false;
    if (!to_span(label, sl)) {
        // demographic parity never reads the labels; they only need to be
        // selectable by the group mask like any 1-D array of that length
        if (kind != Kind::Parity || !is_ndarray(label)) return false;
        auto* a = py::detail::array_proxy(label.ptr());
        if (a->nd != 1 || a->dimensions[0] != sp.size) return false;
        sl = sp;
    }
    if (sp.size != sl.size || sp.size != sg.size) return false;
    bool ok = true;
    // the rates compare the labels with the outcome, parity the predictions
    kn::Scalar s_pos =
        scalar_or_unused(kind == Kind::Parity ? sp : sl, pos, kind == Kind::TruePos || kind == Kind::Parity, ok);
    kn::Scalar s_neg = scalar_or_unused(sl, neg, kind == Kind::TrueNeg, ok);
    kn::Scalar s_priv, s_unpriv;
    if (!ok || !scalar_for(sg, priv, s_priv) || !scalar_for(sg, unpriv, s_unpriv)) return false;

    auto r =
        unlocked(3 * sp.size, [&] { return kn::group_confusion_counts(sp, sl, sg, s_pos, s_neg, s_priv, s_unpriv); });
    if (r.status != kn::Status::Ok) return false;
    out.priv = value_from(kind, r.priv, pred, label);
    out.unpriv = value_from(kind, r.unpriv, pred, label);
    return true;
}

// metric(pred=pred[mask], label=label[mask], positive_outcome_label=...,
//        negative_outcome_label=...)[metric.__name__]
py::object group_value(py::handle metric, py::handle pred, py::handle label, py::handle prot, py::handle value,
                       py::handle pos, py::handle neg) {
    py::object mask = eq(prot, value);
    py::object p = getitem(pred, mask);
    py::object l = getitem(label, mask);
    PyObject* args[] = {p.ptr(), l.ptr(), pos.ptr(), neg.ptr()};
    py::object r = steal(PyObject_Vectorcall(metric.ptr(), args, 0, GroupKwnames.ptr()));
    py::object name = steal(PyObject_GetAttr(metric.ptr(), S_name.ptr()));
    return getitem(r, name);
}

// Args: metric, pred, label, protected, privileged, unprivileged, positive, negative
// Row-aligned inputs of different lengths are refused up front: numpy would
// report them as a boolean-index IndexError.
void check_aligned(py::handle pred, py::handle label, py::handle protected_) {
    Py_ssize_t n[3];
    py::handle arrays[3] = {pred, label, protected_};
    for (int i = 0; i < 3; ++i) {
        PyTypeObject* t = Py_TYPE(arrays[i].ptr());
        bool sized =
            (t->tp_as_sequence && t->tp_as_sequence->sq_length) || (t->tp_as_mapping && t->tp_as_mapping->mp_length);
        if (!sized) return;  // numpy decides
        // a 0-d array has no length but indexes by a mask all the same;
        // any other failure of len() is the caller's to see
        bool scalar_array = is_ndarray(arrays[i]) && py::detail::array_proxy(arrays[i].ptr())->nd == 0;
        n[i] = PyObject_Length(arrays[i].ptr());
        if (n[i] < 0) {
            if (scalar_array && PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                return;
            }
            throw py::error_already_set();
        }
    }
    if (n[0] != n[2] || n[1] != n[2])
        raise(PyExc_ValueError, "pred, label and protected must have the same length, got " + std::to_string(n[0]) +
                                    ", " + std::to_string(n[1]) + " and " + std::to_string(n[2]));
}

GroupValues groups(Args& a) {
    using A = GroupArgs;
    py::handle metric = a[A::metric], pred = a[A::pred], label = a[A::label], prot = a[A::protected_];
    py::handle pos = a[A::positive_outcome_label], neg = a[A::negative_outcome_label];
    GroupValues g;
    check_aligned(pred, label, prot);
    if (fused_groups(metric, pred, label, prot, a[A::privileged], a[A::unprivileged], pos, neg, g)) return g;
    g.priv = group_value(metric, pred, label, prot, a[A::privileged], pos, neg);
    g.unpriv = group_value(metric, pred, label, prot, a[A::unprivileged], pos, neg);
    return g;
}

py::object metric_name(py::handle metric) { return steal(PyObject_GetAttr(metric.ptr(), S_name.ptr())); }

// ---------------------------------------------------------------- predictions changed

py::object predictions_changed(Args& a) {
    using A = ChangeArgs;
    py::handle predi = a[A::predi], predf = a[A::predf];
    py::handle pos = a[A::positive_outcome_label], neg = a[A::negative_outcome_label];
    py::object pos_changed, neg_changed, all_pos_changed, all_neg_changed;
    kn::Span si, sf;
    kn::Scalar s_pos, s_neg;
    bool native = false;
    if (to_span(predi, si) && to_span(predf, sf) && si.size == sf.size && scalar_for(si, pos, s_pos) &&
        scalar_for(si, neg, s_neg) && scalar_for(sf, pos, s_pos) && scalar_for(sf, neg, s_neg)) {
        auto r = unlocked(2 * si.size, [&] { return kn::predictions_changed_counts(si, sf, s_pos, s_neg); });
        if (r.status == kn::Status::Ok) {
            const kn::ChangeCounts& c = r.counts;
            std::int64_t n = si.size;
            pos_changed = count_result(c.pos_to_neg, n);
            neg_changed = count_result(c.neg_to_pos, n);
            all_pos_changed = count_result(c.final_pos - c.initial_pos, n);
            all_neg_changed = count_result(c.final_neg - c.initial_neg, n);
            native = true;
        }
    }
    if (!native) {
        pos_changed = count(band(eq(predi, pos), eq(predf, neg)));
        neg_changed = count(band(eq(predi, neg), eq(predf, pos)));
    }
    py::object all_changed = steal(PyNumber_Add(pos_changed.ptr(), neg_changed.ptr()));
    if (!native) {
        py::object final_pos = count(eq(predf, pos));
        all_pos_changed = steal(PyNumber_Subtract(final_pos.ptr(), count(eq(predi, pos)).ptr()));
        py::object final_neg = count(eq(predf, neg));
        all_neg_changed = steal(PyNumber_Subtract(final_neg.ptr(), count(eq(predi, neg)).ptr()));
    }
    py::dict d;
    d["pos_outcome_changed"] = pos_changed;
    d["neg_outcome_changed"] = neg_changed;
    d["all_outcome_changed"] = all_changed;
    d["count_all_pos_changed"] = all_pos_changed;
    d["count_all_neg_changed"] = all_neg_changed;
    return d;
}

// ---------------------------------------------------------------- module

py::object intern(const char* s) { return steal(PyUnicode_InternFromString(s)); }

void body(py::module_ m) {
    m.attr("np") = numpy();
    S_name.set(intern("__name__"));
    S_privileged.set(intern("privileged"));
    S_unprivileged.set(intern("unprivileged"));
    Zero.set(py::int_(0));
    GroupKwnames.set(py::make_tuple(intern("pred"), intern("label"), intern("positive_outcome_label"),
                                    intern("negative_outcome_label")));

    py::dict labels;
    for (const Metric& metric : kMetrics) labels[metric.name] = metric.label;
    m.attr("METRIC_LABELS") = labels;

    py::object dict = builtin("dict");
    for (Metric& metric : kMetrics) {
        metric.key.set(intern(metric.name));
        if (metric.kind == Kind::TruePos || metric.kind == Kind::TrueNeg) {
            std::vector<Param> params = metric_params(metric.kind, m);
            metric.rate_names.set(py::make_tuple(intern(params[0].name.c_str()), intern(params[1].name.c_str()),
                                                 intern(params[2].name.c_str())));
        }
        const Metric* row = &metric;
        metric.fn.set(
            def(m, {.name = metric.name,
                    .params = metric_params(metric.kind, m),
                    .returns = dict,
                    .impl = [row](Args& a) -> py::object { return one(row->key.get(), metric_value(*row, a)); }}));
    }

    FnDiff.set(def(
        m, {.name = "metric_diff", .params = GroupArgs::params(m), .returns = dict, .impl = [](Args& a) -> py::object {
                GroupValues g = groups(a);
                // the plain difference: NaN only when either side is NaN
                py::object diff = steal(PyNumber_Subtract(g.priv.ptr(), g.unpriv.ptr()));
                return one(metric_name(a[GroupArgs::metric]), diff);
            }}));
    FnProtected.set(def(m, {.name = "metric_protected",
                            .params = GroupArgs::params(m),
                            .returns = dict,
                            .impl = [](Args& a) -> py::object {
                                GroupValues g = groups(a);
                                py::tuple t =
                                    py::make_tuple(S_privileged.get(), g.priv, S_unprivileged.get(), g.unpriv);
                                return one(metric_name(a[GroupArgs::metric]), t);
                            }}));
    def(m, {.name = "predictions_changed", .params = ChangeArgs::params(m), .impl = predictions_changed});
}

ModuleRegistrar reg("vorn_core.metrics", body);

bool same_scalar(const kn::Scalar& a, const kn::Scalar& b) {
    return a.dtype == b.dtype && a.i == b.i && a.u == b.u &&
           std::bit_cast<std::uint64_t>(a.d) == std::bit_cast<std::uint64_t>(b.d);
}

// A keyword of a step's metric call, borrowed; empty when absent.
py::handle keyword(py::handle kw, const char* name) {
    PyObject* v = PyDict_GetItemString(kw.ptr(), name);
    return py::handle(v);
}

}  // namespace

namespace metrics {

struct SharedCounts::State {
    bool valid = false;
    py::object pred, label, prot;  // the counted arrays, compared by identity
    kn::Scalar pos, neg, priv, unpriv;
    kn::GroupConfusionResult counts;

    void drop() {
        valid = false;
        pred = label = prot = py::object();
    }

    // The counts of these arrays and values; false when the kernel cannot
    // give numpy's answer for them.
    const kn::GroupConfusionResult* counts_for(py::handle p, py::handle l, py::handle g, py::handle s_pos,
                                               py::handle s_neg, py::handle s_priv, py::handle s_unpriv) {
        kn::Span sp, sl, sg;
        kn::Scalar a, b, c, d;
        if (!to_span(p, sp) || !to_span(l, sl) || !to_span(g, sg)) return nullptr;
        if (sp.size != sl.size || sp.size != sg.size) return nullptr;
        if (!scalar_for(sl, s_pos, a) || !scalar_for(sp, s_pos, a) || !scalar_for(sl, s_neg, b) ||
            !scalar_for(sg, s_priv, c) || !scalar_for(sg, s_unpriv, d))
            return nullptr;
        if (valid && p.ptr() == pred.ptr() && l.ptr() == label.ptr() && g.ptr() == prot.ptr() && same_scalar(a, pos) &&
            same_scalar(b, neg) && same_scalar(c, priv) && same_scalar(d, unpriv))
            return &counts;
        drop();
        auto r = unlocked(3 * sp.size, [&] { return kn::group_confusion_counts(sp, sl, sg, a, b, c, d); });
        if (r.status != kn::Status::Ok) return nullptr;
        counts = r;
        pred = py::reinterpret_borrow<py::object>(p);
        label = py::reinterpret_borrow<py::object>(l);
        prot = py::reinterpret_borrow<py::object>(g);
        pos = a, neg = b, priv = c, unpriv = d;
        valid = true;
        return &counts;
    }
};

SharedCounts::SharedCounts() : s_(new State) {}
SharedCounts::~SharedCounts() = default;

py::object SharedCounts::call(py::handle fn, py::handle metric, py::handle kw) {
    bool group = fn.ptr() == FnProtected.ptr() || fn.ptr() == FnDiff.ptr();
    const Metric* known = group ? (metric ? package_metric(metric) : nullptr) : (metric ? nullptr : package_metric(fn));
    if (known && PyDict_CheckExact(kw.ptr()) && PyDict_GET_SIZE(kw.ptr()) == 7) {
        RunningAs running(fn);  // module names as the answered function reads them
        py::handle pred = keyword(kw, "pred"), label = keyword(kw, "label"), prot = keyword(kw, "protected"),
                   pos = keyword(kw, "positive_outcome_label"), neg = keyword(kw, "negative_outcome_label"),
                   priv = keyword(kw, "privileged"), unpriv = keyword(kw, "unprivileged");
        const kn::GroupConfusionResult* c = pred && label && prot && pos && neg && priv && unpriv
                                                ? s_->counts_for(pred, label, prot, pos, neg, priv, unpriv)
                                                : nullptr;
        if (c && !group) {
            if (known->kind == Kind::Accuracy && c->all.rows == 0)
                return one(known->key.get(), accuracy_numpy(pred, label));
            return one(known->key.get(), value_from(known->kind, c->all, pred, label));
        }
        if (c) {
            py::object priv_value = value_from(known->kind, c->priv, pred, label);
            py::object unpriv_value = value_from(known->kind, c->unpriv, pred, label);
            if (fn.ptr() == FnDiff.ptr())
                return one(metric_name(metric), steal(PyNumber_Subtract(priv_value.ptr(), unpriv_value.ptr())));
            py::tuple t = py::make_tuple(S_privileged.get(), priv_value, S_unprivileged.get(), unpriv_value);
            return one(metric_name(metric), t);
        }
    }
    // anything else is called as written; what it runs may change the arrays
    s_->drop();
    py::dict full;
    if (metric) full["metric"] = metric;
    if (PyDict_Update(full.ptr(), kw.ptr()) < 0) throw py::error_already_set();
    py::tuple no_args;
    return steal(PyObject_Call(fn.ptr(), no_args.ptr(), full.ptr()));
}

}  // namespace metrics
}  // namespace vorn
