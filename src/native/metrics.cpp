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

#include <pybind11/numpy.h>

#include <bit>
#include <cstdint>

#include "kernels/counts.hpp"

namespace vorn {
namespace {

namespace kn = vorn::kernels;

Ref Ndarray, NpFloat64, NpInt64, NpNan, NpMean, NpAsarray, BuiltinSum, BuiltinRound;
Ref FnAccuracy, FnTpr, FnTnr, FnDp, FnEoTpr, FnEoTnr, FnEop, FnDiff, FnProtected;
Ref S_accuracy, S_dp, S_eo_tpr, S_eo_tnr, S_eop;  // the keys of the metrics' results
Ref GroupKwnames, TprKwnames, TnrKwnames;
Ref S_name, S_tpr, S_tnr, S_privileged, S_unprivileged, Zero;

bool nonzero(py::handle v) {  // `v != 0`
    int r = PyObject_RichCompareBool(v.ptr(), Zero.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object f64(double v) {
    py::float_ f(v);
    return steal(PyObject_CallOneArg(NpFloat64.ptr(), f.ptr()));
}

// builtins.sum over a 1-D bool array is 0 + np.bool_ + ...: an np.int64, or
// the int 0 when the array is empty.
py::object count_result(std::int64_t count, std::int64_t rows) {
    if (rows == 0) return py::int_(0);
    return steal(PyObject_CallOneArg(NpInt64.ptr(), py::int_(count).ptr()));
}

// rate = a / b of two counts (numpy converts both to float64, then divides).
py::object rate(std::int64_t a, std::int64_t b) {
    if (b == 0) return NpNan.get();
    return f64(static_cast<double>(a) / static_cast<double>(b));
}

// ---------------------------------------------------------------- array views

bool is_ndarray(py::handle h) { return Py_TYPE(h.ptr()) == (PyTypeObject*)Ndarray.ptr(); }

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
    return BuiltinSum.get()(x);
}

py::object rate_of(py::handle num, py::handle den) {
    if (!nonzero(den)) return NpNan.get();
    return steal(PyNumber_TrueDivide(num.ptr(), den.ptr()));
}

// The rate of rows predicted right among the rows labelled `outcome`.
py::object outcome_rate_numpy(py::handle pred, py::handle label, py::handle outcome) {
    py::object correct = count(band(eq(pred, label), eq(label, outcome)));
    py::object all = count(eq(label, outcome));
    return rate_of(correct, all);
}

py::object accuracy_numpy(py::handle pred, py::handle label) {
    py::object mean = NpMean.get()(eq(pred, label));
    return BuiltinRound.get()(mean, 2);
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
    return BuiltinRound.get()(f64(static_cast<double>(correct) / static_cast<double>(rows)), 2);
}

py::object accuracy_value(py::handle pred_in, py::handle label_in) {
    py::object pred = is_ndarray(pred_in) ? py::reinterpret_borrow<py::object>(pred_in) : NpAsarray.get()(pred_in);
    py::object label = is_ndarray(label_in) ? py::reinterpret_borrow<py::object>(label_in) : NpAsarray.get()(label_in);
    kn::Span sp, sl;
    if (to_span(pred, sp) && to_span(label, sl) && sp.size == sl.size && sp.size > 0) {
        kn::Scalar unused;
        auto r = maybe_unlocked(sp.size, [&] { return kn::confusion_counts(sp, sl, unused, unused); });
        if (r.status == kn::Status::Ok) return accuracy_from(r.counts.correct, r.counts.rows);
    }
    return accuracy_numpy(pred, label);
}

py::object true_rate_value(Kind kind, py::handle pred, py::handle label, py::handle outcome) {
    kn::Span sp, sl;
    kn::Scalar s;
    if (to_span(pred, sp) && to_span(label, sl) && sp.size == sl.size && scalar_for(sl, outcome, s)) {
        auto r = maybe_unlocked(sp.size, [&] { return kn::confusion_counts(sp, sl, s, s); });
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
        auto r = maybe_unlocked(sp.size, [&] { return kn::confusion_counts(sp, sp, s, s); });
        if (r.status == kn::Status::Ok) return rate(r.counts.pred_pos, r.counts.rows);
    }
    return demographic_parity_numpy(pred, pos);
}

py::dict one(py::handle key, py::handle value) {
    py::dict d;
    d[key] = value;
    return d;
}

VORN_PARAMS(PairArgs, pred, label, kwargs);
VORN_PARAMS(PositiveRateArgs, pred, label, positive_outcome_label, kwargs);
VORN_PARAMS(NegativeRateArgs, pred, label, negative_outcome_label, kwargs);
VORN_PARAMS(ParityArgs, pred, positive_outcome_label, kwargs);
VORN_PARAMS(GroupArgs, metric, pred, label, protected_, privileged, unprivileged, positive_outcome_label,
            negative_outcome_label);
VORN_PARAMS(ChangeArgs, predi, predf, positive_outcome_label, negative_outcome_label);

// equal_odds_* and equal_opportunity: the module's rate function on three keywords.
py::object delegated(py::handle rate_name, py::handle rate_fn, py::handle kwnames, Kind kind, py::handle pred,
                     py::handle label, py::handle outcome) {
    py::object fn = global(rate_name);
    if (fn.ptr() == rate_fn.ptr()) return true_rate_value(kind, pred, label, outcome);
    PyObject* args[] = {pred.ptr(), label.ptr(), outcome.ptr()};
    py::object r = steal(PyObject_Vectorcall(fn.ptr(), args, 0, kwnames.ptr()));
    return getitem(r, rate_name);
}

// ---------------------------------------------------------------- group comparison

struct GroupValues {
    py::object priv, unpriv;
};

// The kind of one of the package's own metrics; false for any other function,
// and for a delegating metric whose rate function is patched in the module.
bool package_kind(py::handle metric, Kind& kind) {
    PyObject* m = metric.ptr();
    if (m == FnAccuracy.ptr()) kind = Kind::Accuracy;
    else if (m == FnTpr.ptr()) kind = Kind::TruePos;
    else if (m == FnTnr.ptr()) kind = Kind::TrueNeg;
    else if (m == FnDp.ptr()) kind = Kind::Parity;
    else if (m == FnEoTpr.ptr() || m == FnEop.ptr()) {
        RunningAs running(metric);  // its rate as the metric's own module has it (steps call this too)
        if (global(S_tpr.get()).ptr() != FnTpr.ptr()) return false;
        kind = Kind::TruePos;
    } else if (m == FnEoTnr.ptr()) {
        RunningAs running(metric);
        if (global(S_tnr.get()).ptr() != FnTnr.ptr()) return false;
        kind = Kind::TrueNeg;
    } else {
        return false;
    }
    return true;
}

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
    Kind kind;
    if (!package_kind(metric, kind)) return false;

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
        maybe_unlocked(sp.size, [&] { return kn::group_confusion_counts(sp, sl, sg, s_pos, s_neg, s_priv, s_unpriv); });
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
        auto r = maybe_unlocked(si.size, [&] { return kn::predictions_changed_counts(si, sf, s_pos, s_neg); });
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
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    Ndarray.set(np.attr("ndarray"));
    NpFloat64.set(np.attr("float64"));
    NpInt64.set(np.attr("int64"));
    NpNan.set(np.attr("nan"));
    NpMean.set(np.attr("mean"));
    NpAsarray.set(np.attr("asarray"));
    BuiltinSum.set(builtin("sum"));
    BuiltinRound.set(builtin("round"));
    S_name.set(intern("__name__"));
    S_tpr.set(intern("true_pos_rate"));
    S_tnr.set(intern("true_neg_rate"));
    S_accuracy.set(intern("accuracy"));
    S_dp.set(intern("demographic_parity"));
    S_eo_tpr.set(intern("equal_odds_tpr"));
    S_eo_tnr.set(intern("equal_odds_tnr"));
    S_eop.set(intern("equal_opportunity"));
    S_privileged.set(intern("privileged"));
    S_unprivileged.set(intern("unprivileged"));
    Zero.set(py::int_(0));
    GroupKwnames.set(py::make_tuple(intern("pred"), intern("label"), intern("positive_outcome_label"),
                                    intern("negative_outcome_label")));
    TprKwnames.set(py::make_tuple(intern("pred"), intern("label"), intern("positive_outcome_label")));
    TnrKwnames.set(py::make_tuple(intern("pred"), intern("label"), intern("negative_outcome_label")));

    py::dict labels;
    labels["accuracy"] = "Accuracy";
    labels["true_pos_rate"] = "True Positive Rate";
    labels["true_neg_rate"] = "True Negative Rate";
    labels["demographic_parity"] = "Demographic Parity";
    labels["equal_odds_tpr"] = "Equal Odds TPR";
    labels["equal_odds_tnr"] = "Equal Odds TNR";
    labels["equal_opportunity"] = "Equal Opportunity";
    m.attr("METRIC_LABELS") = labels;

    py::object dict = builtin("dict");

    FnAccuracy.set(def(m, {.name = "accuracy",
                           .params = {arg("pred").none(), arg("label").none(), starstar("kwargs")},
                           .slots = PairArgs::slots,
                           .returns = dict,
                           .impl = [](Args& a) -> py::object {
                               return one(S_accuracy.get(), accuracy_value(a[PairArgs::pred], a[PairArgs::label]));
                           }}));
    FnTpr.set(def(m, {.name = "true_pos_rate",
                      .params = {arg("pred").none(), arg("label").none(), arg("positive_outcome_label").none(),
                                 starstar("kwargs")},
                      .slots = PositiveRateArgs::slots,
                      .returns = dict,
                      .impl = [](Args& a) -> py::object {
                          using A = PositiveRateArgs;
                          return one(S_tpr.get(), true_rate_value(Kind::TruePos, a[A::pred], a[A::label],
                                                                  a[A::positive_outcome_label]));
                      }}));
    FnTnr.set(def(m, {.name = "true_neg_rate",
                      .params = {arg("pred").none(), arg("label").none(), arg("negative_outcome_label").none(),
                                 starstar("kwargs")},
                      .slots = NegativeRateArgs::slots,
                      .returns = dict,
                      .impl = [](Args& a) -> py::object {
                          using A = NegativeRateArgs;
                          return one(S_tnr.get(), true_rate_value(Kind::TrueNeg, a[A::pred], a[A::label],
                                                                  a[A::negative_outcome_label]));
                      }}));
    FnDp.set(def(m, {.name = "demographic_parity",
                     .params = {arg("pred").none(), arg("positive_outcome_label").none(), starstar("kwargs")},
                     .slots = ParityArgs::slots,
                     .returns = dict,
                     .impl = [](Args& a) -> py::object {
                         using A = ParityArgs;
                         return one(S_dp.get(), parity_value(a[A::pred], a[A::positive_outcome_label]));
                     }}));
    FnEoTpr.set(def(
        m,
        {.name = "equal_odds_tpr",
         .params = {arg("pred").none(), arg("label").none(), arg("positive_outcome_label").none(), starstar("kwargs")},
         .slots = PositiveRateArgs::slots,
         .returns = dict,
         .impl = [](Args& a) -> py::object {
             using A = PositiveRateArgs;
             return one(S_eo_tpr.get(), delegated(S_tpr.get(), FnTpr.get(), TprKwnames.get(), Kind::TruePos, a[A::pred],
                                                  a[A::label], a[A::positive_outcome_label]));
         }}));
    FnEoTnr.set(def(
        m,
        {.name = "equal_odds_tnr",
         .params = {arg("pred").none(), arg("label").none(), arg("negative_outcome_label").none(), starstar("kwargs")},
         .slots = NegativeRateArgs::slots,
         .returns = dict,
         .impl = [](Args& a) -> py::object {
             using A = NegativeRateArgs;
             return one(S_eo_tnr.get(), delegated(S_tnr.get(), FnTnr.get(), TnrKwnames.get(), Kind::TrueNeg, a[A::pred],
                                                  a[A::label], a[A::negative_outcome_label]));
         }}));
    FnEop.set(def(m, {.name = "equal_opportunity",
                      .params = {arg("pred").none(), arg("label").none(), arg("positive_outcome_label").none(),
                                 starstar("kwargs")},
                      .slots = PositiveRateArgs::slots,
                      .returns = dict,
                      .impl = [](Args& a) -> py::object {
                          using A = PositiveRateArgs;
                          return one(S_eop.get(), delegated(S_tpr.get(), FnTpr.get(), TprKwnames.get(), Kind::TruePos,
                                                            a[A::pred], a[A::label], a[A::positive_outcome_label]));
                      }}));

    std::vector<Param> group_params = {arg("metric"),
                                       arg("pred"),
                                       arg("label"),
                                       arg("protected"),
                                       arg("privileged"),
                                       arg("unprivileged"),
                                       arg("positive_outcome_label"),
                                       arg("negative_outcome_label")};
    FnDiff.set(def(m, {.name = "metric_diff",
                       .params = group_params,
                       .slots = GroupArgs::slots,
                       .returns = dict,
                       .impl = [](Args& a) -> py::object {
                           GroupValues g = groups(a);
                           // the plain difference: NaN only when either side is NaN
                           py::object diff = steal(PyNumber_Subtract(g.priv.ptr(), g.unpriv.ptr()));
                           return one(metric_name(a[GroupArgs::metric]), diff);
                       }}));
    FnProtected.set(def(m, {.name = "metric_protected",
                            .params = group_params,
                            .slots = GroupArgs::slots,
                            .returns = dict,
                            .impl = [](Args& a) -> py::object {
                                GroupValues g = groups(a);
                                py::tuple t =
                                    py::make_tuple(S_privileged.get(), g.priv, S_unprivileged.get(), g.unpriv);
                                return one(metric_name(a[GroupArgs::metric]), t);
                            }}));
    def(m, {.name = "predictions_changed",
            .params = {arg("predi"), arg("predf"), arg("positive_outcome_label"), arg("negative_outcome_label")},
            .slots = ChangeArgs::slots,
            .impl = predictions_changed});
}

ModuleRegistrar reg("vorn_core.metrics", body);

// The key of a package metric's own result.
py::object own_name(py::handle fn) {
    PyObject* f = fn.ptr();
    if (f == FnAccuracy.ptr()) return S_accuracy.get();
    if (f == FnTpr.ptr()) return S_tpr.get();
    if (f == FnTnr.ptr()) return S_tnr.get();
    if (f == FnDp.ptr()) return S_dp.get();
    if (f == FnEoTpr.ptr()) return S_eo_tpr.get();
    if (f == FnEoTnr.ptr()) return S_eo_tnr.get();
    return S_eop.get();
}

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
        auto r = maybe_unlocked(sp.size, [&] { return kn::group_confusion_counts(sp, sl, sg, a, b, c, d); });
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
    Kind kind;
    bool known = group ? (metric && package_kind(metric, kind)) : (!metric && package_kind(fn, kind));
    if (known && PyDict_CheckExact(kw.ptr()) && PyDict_GET_SIZE(kw.ptr()) == 7) {
        py::handle pred = keyword(kw, "pred"), label = keyword(kw, "label"), prot = keyword(kw, "protected"),
                   pos = keyword(kw, "positive_outcome_label"), neg = keyword(kw, "negative_outcome_label"),
                   priv = keyword(kw, "privileged"), unpriv = keyword(kw, "unprivileged");
        const kn::GroupConfusionResult* c = pred && label && prot && pos && neg && priv && unpriv
                                                ? s_->counts_for(pred, label, prot, pos, neg, priv, unpriv)
                                                : nullptr;
        if (c && !group) {
            if (kind == Kind::Accuracy && c->all.rows == 0) return one(own_name(fn), accuracy_numpy(pred, label));
            return one(own_name(fn), value_from(kind, c->all, pred, label));
        }
        if (c) {
            py::object priv_value = value_from(kind, c->priv, pred, label);
            py::object unpriv_value = value_from(kind, c->unpriv, pred, label);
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
