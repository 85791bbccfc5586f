import inspect
import math
import warnings
from typing import NamedTuple

import numpy as np
import pandas as pd
import pytest

import vorn_core
from vorn_core import metrics
from vorn_core.metrics import (
    METRIC_LABELS,
    accuracy,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    metric_diff,
    metric_protected,
    predictions_changed,
    true_neg_rate,
    true_pos_rate,
)

METRICS = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr, equal_odds_tnr, equal_opportunity]


# ---------------------------------------------------------------- reference: the plain numpy formulas


def ref_accuracy(pred=None, label=None, **kw):
    return {"accuracy": round(np.mean(np.asarray(pred) == np.asarray(label)), 2)}


def _rate(num, den):
    return num / den if den != 0 else np.nan


def ref_true_pos_rate(pred=None, label=None, positive_outcome_label=None, **kw):
    correct = sum((pred == label) & (label == positive_outcome_label))
    return {"true_pos_rate": _rate(correct, sum(label == positive_outcome_label))}


def ref_true_neg_rate(pred=None, label=None, negative_outcome_label=None, **kw):
    correct = sum((pred == label) & (label == negative_outcome_label))
    return {"true_neg_rate": _rate(correct, sum(label == negative_outcome_label))}


def ref_demographic_parity(pred=None, positive_outcome_label=None, **kw):
    return {"demographic_parity": _rate(sum(pred == positive_outcome_label), len(pred))}


def ref_equal_odds_tpr(pred=None, label=None, positive_outcome_label=None, **kw):
    return {"equal_odds_tpr": ref_true_pos_rate(pred, label, positive_outcome_label)["true_pos_rate"]}


def ref_equal_odds_tnr(pred=None, label=None, negative_outcome_label=None, **kw):
    return {"equal_odds_tnr": ref_true_neg_rate(pred, label, negative_outcome_label)["true_neg_rate"]}


def ref_equal_opportunity(pred=None, label=None, positive_outcome_label=None, **kw):
    return {"equal_opportunity": ref_true_pos_rate(pred, label, positive_outcome_label)["true_pos_rate"]}


REF = {
    "accuracy": ref_accuracy,
    "true_pos_rate": ref_true_pos_rate,
    "true_neg_rate": ref_true_neg_rate,
    "demographic_parity": ref_demographic_parity,
    "equal_odds_tpr": ref_equal_odds_tpr,
    "equal_odds_tnr": ref_equal_odds_tnr,
    "equal_opportunity": ref_equal_opportunity,
}


def ref_groups(name, pred, label, prot, priv, unpriv, pos, neg):
    out = []
    for value in (priv, unpriv):
        mask = prot == value
        res = REF[name](pred=pred[mask], label=label[mask], positive_outcome_label=pos, negative_outcome_label=neg)
        out.append(res[name])
    return out


def ref_changed(predi, predf, pos, neg):
    a = sum((predi == pos) & (predf == neg))
    b = sum((predi == neg) & (predf == pos))
    return {
        "pos_outcome_changed": a,
        "neg_outcome_changed": b,
        "all_outcome_changed": a + b,
        "count_all_pos_changed": sum(predf == pos) - sum(predi == pos),
        "count_all_neg_changed": sum(predf == neg) - sum(predi == neg),
    }


class Raised(NamedTuple):
    """An error in place of a value: numpy's own comparison rules may refuse an input."""
    type: type
    text: str


def outcome(f, *args):
    try:
        return f(*args)
    except Exception as e:
        return Raised(type(e), str(e))


def same(a, b):
    """Equal value and type (or the same error); NaN equals NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def run_all(pred, label, prot, priv, unpriv, pos, neg):
    """Every public computation on one input, against the reference; returns the mismatches."""
    bad = []
    kw = dict(pred=pred, label=label, positive_outcome_label=pos, negative_outcome_label=neg)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for m in METRICS:
            name = m.__name__
            got, want = outcome(lambda: m(**kw)[name]), outcome(lambda: REF[name](**kw)[name])
            if not same(got, want):
                bad.append((name, got, want))
            want_g = outcome(ref_groups, name, pred, label, prot, priv, unpriv, pos, neg)
            got_p = outcome(lambda: metric_protected(m, pred, label, prot, priv, unpriv, pos, neg)[name])
            got_d = outcome(lambda: metric_diff(m, pred, label, prot, priv, unpriv, pos, neg)[name])
            if isinstance(want_g, Raised):
                want_p = want_d = want_g
                ok_p = same(got_p, want_g)
            else:
                want_p, want_u = want_g
                ok_p = (not isinstance(got_p, Raised) and got_p[0] == "privileged" and same(got_p[1], want_p)
                        and same(got_p[3], want_u))
                want_d = outcome(lambda: want_p - want_u)
            if not ok_p:
                bad.append(("metric_protected", name, got_p, want_g))
            if not same(got_d, want_d):
                bad.append(("metric_diff", name, got_d, want_d))
        got_c = outcome(predictions_changed, pred, label, pos, neg)
        want_c = outcome(ref_changed, pred, label, pos, neg)
        if isinstance(got_c, Raised) or isinstance(want_c, Raised):
            if not same(got_c, want_c):
                bad.append(("predictions_changed", got_c, want_c))
        elif list(got_c) != list(want_c) or not all(same(got_c[k], want_c[k]) for k in want_c):
            bad.append(("predictions_changed", got_c, want_c))
    return bad


# ---------------------------------------------------------------- module surface


def test_labels_and_public_names():
    assert list(METRIC_LABELS.items()) == [
        ("accuracy", "Accuracy"),
        ("true_pos_rate", "True Positive Rate"),
        ("true_neg_rate", "True Negative Rate"),
        ("demographic_parity", "Demographic Parity"),
        ("equal_odds_tpr", "Equal Odds TPR"),
        ("equal_odds_tnr", "Equal Odds TNR"),
        ("equal_opportunity", "Equal Opportunity"),
    ]
    assert metrics.np is np
    for f in METRICS + [metric_protected, metric_diff, predictions_changed]:
        assert getattr(vorn_core, f.__name__) is f
        assert f.__name__ in vorn_core.__all__
        assert f.__module__ == "vorn_core.metrics"
    assert not hasattr(vorn_core, "METRIC_LABELS")


@pytest.mark.parametrize(
    "fn, sig",
    [
        (accuracy, "(pred=None, label=None, **kwargs) -> dict"),
        (true_pos_rate, "(pred=None, label=None, positive_outcome_label=None, **kwargs) -> dict"),
        (true_neg_rate, "(pred=None, label=None, negative_outcome_label=None, **kwargs) -> dict"),
        (demographic_parity, "(pred=None, positive_outcome_label=None, **kwargs) -> dict"),
        (equal_odds_tpr, "(pred=None, label=None, positive_outcome_label=None, **kwargs) -> dict"),
        (equal_odds_tnr, "(pred=None, label=None, negative_outcome_label=None, **kwargs) -> dict"),
        (equal_opportunity, "(pred=None, label=None, positive_outcome_label=None, **kwargs) -> dict"),
        (metric_protected, "(metric, pred, label, protected, privileged, unprivileged, "
                           "positive_outcome_label, negative_outcome_label) -> dict"),
        (metric_diff, "(metric, pred, label, protected, privileged, unprivileged, "
                      "positive_outcome_label, negative_outcome_label) -> dict"),
        (predictions_changed, "(predi, predf, positive_outcome_label, negative_outcome_label)"),
    ],
)
def test_signatures(fn, sig):
    assert str(inspect.signature(fn)) == sig


# ---------------------------------------------------------------- metric functions by hand

A = np.array


@pytest.mark.parametrize(
    "fn, kwargs, expected",
    [
        (accuracy, dict(pred=[1, 0, 1, 1], label=[1, 1, 1, 0]), 0.5),
        (accuracy, dict(pred=A([1, 1, 0]), label=A([1, 1, 1])), 0.67),
        (accuracy, dict(pred=(1, 2, 3), label=A([1, 2, 3])), 1.0),
        (true_pos_rate, dict(pred=A([1, 0, 0, 1]), label=A([1, 1, 0, 0]), positive_outcome_label=1), 0.5),
        (true_pos_rate, dict(pred=A([1, 1, 0]), label=A([1, 1, 1]), positive_outcome_label=1), 2 / 3),
        (true_pos_rate, dict(pred=A([1, 2]), label=A([1, 1]), positive_outcome_label=1), 0.5),
        (true_pos_rate, dict(pred=A([1, 1]), label=A([0, 0]), positive_outcome_label=1), np.nan),
        (true_neg_rate, dict(pred=A([1, 0, 0, 1]), label=A([1, 1, 0, 0]), negative_outcome_label=0), 0.5),
        (true_neg_rate, dict(pred=A([0, 0]), label=A([1, 1]), negative_outcome_label=0), np.nan),
        (demographic_parity, dict(pred=A([1, 1, 0, 0, 0]), positive_outcome_label=1), 0.4),
        (demographic_parity, dict(pred=A([], dtype=int), positive_outcome_label=1), np.nan),
        (equal_opportunity, dict(pred=A([1, 1, 0]), label=A([1, 1, 1]), positive_outcome_label=1), 2 / 3),
        (equal_odds_tpr, dict(pred=A([1, 1, 0]), label=A([1, 1, 1]), positive_outcome_label=1), 2 / 3),
        (equal_odds_tnr, dict(pred=A([1, 0, 0, 1]), label=A([1, 1, 0, 0]), negative_outcome_label=0), 0.5),
        (equal_odds_tnr, dict(pred=A([0]), label=A([1]), negative_outcome_label=0), np.nan),
        # strings and objects go through numpy itself
        (true_pos_rate, dict(pred=A(["y", "n", "y"]), label=A(["y", "y", "n"]), positive_outcome_label="y"), 0.5),
        (true_neg_rate, dict(pred=A(["y", "n"], dtype=object), label=A(["n", "n"], dtype=object),
                             negative_outcome_label="n"), 0.5),
        (demographic_parity, dict(pred=pd.Series([1, 0, 1, 1]), positive_outcome_label=1), 0.75),
    ],
)
def test_metric_values(fn, kwargs, expected):
    result = fn(**kwargs)
    assert list(result) == [fn.__name__]
    value = result[fn.__name__]
    if np.isnan(expected):
        assert value is np.nan
    else:
        assert value == expected
        # numpy scalars where numpy gives them (a pandas Series counts in Python ints)
        assert type(value) is type(REF[fn.__name__](**kwargs)[fn.__name__])


def test_metrics_ignore_unused_keywords():
    kw = dict(pred=A([1, 0, 1, 0]), label=A([1, 0, 0, 0]), protected=A([0, 1, 0, 1]), privileged=1,
              unprivileged=0, positive_outcome_label=1, negative_outcome_label=0, extra="x")
    expected = {"accuracy": 0.75, "true_pos_rate": 1.0, "true_neg_rate": 2 / 3, "demographic_parity": 0.5,
                "equal_odds_tpr": 1.0, "equal_odds_tnr": 2 / 3, "equal_opportunity": 1.0}
    assert {m.__name__: m(**kw)[m.__name__] for m in METRICS} == expected
    assert true_pos_rate(A([1, 0]), A([1, 1]), 1) == {"true_pos_rate": 0.5}


def test_accuracy_of_nothing_is_nan_with_numpy_warning():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        value = accuracy(pred=A([]), label=A([]))["accuracy"]
    # numpy 2.4 dropped the full stop of its own message
    assert [str(w.message).rstrip(".") for w in seen] == ["Mean of empty slice",
                                                          "invalid value encountered in scalar divide"]
    assert type(value) is np.float64 and np.isnan(value)


def test_rates_need_arrays():
    with pytest.raises(TypeError):
        true_pos_rate(pred=[1, 0], label=[1, 1], positive_outcome_label=1)
    with pytest.raises(TypeError):
        demographic_parity(pred=[1, 0], positive_outcome_label=1)


@pytest.mark.parametrize("fn", [accuracy, true_pos_rate, true_neg_rate, equal_odds_tpr])
def test_different_lengths_raise_value_error(fn):
    with pytest.raises(ValueError, match="could not be broadcast"):
        fn(pred=A([1, 0, 1]), label=A([1, 0]), positive_outcome_label=1, negative_outcome_label=0)


@pytest.mark.parametrize("lengths", [(3, 3, 2), (3, 2, 3), (2, 3, 3), (1, 1, 3)])
@pytest.mark.parametrize("fn", [metric_protected, metric_diff])
def test_group_forms_refuse_misaligned_arrays(fn, lengths):
    pred, label, protected = (A([1, 0, 1][:n]) for n in lengths)
    with pytest.raises(ValueError, match="must have the same length"):
        fn(accuracy, pred, label, protected, 1, 0, 1, 0)


class LenRaises(np.ndarray):
    """An array whose len() fails the way the test asks."""

    def __len__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [ValueError("no length"), KeyboardInterrupt()])
@pytest.mark.parametrize("position", [0, 1, 2])
@pytest.mark.parametrize("fn", [metric_protected, metric_diff])
def test_group_forms_let_a_failing_len_through(fn, position, exc):
    arrays = [A([1, 0, 1]) for _ in range(3)]
    arrays[position] = arrays[position].view(LenRaises)
    arrays[position].exc = exc
    with pytest.raises(type(exc), match=str(exc) or None):
        fn(accuracy, *arrays, 1, 0, 1, 0)


def test_group_forms_take_zero_dimensional_arrays_like_numpy():
    kw = dict(metric=true_pos_rate, privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    got = metric_protected(pred=np.array(1), label=np.array(1), protected=np.array(1), **kw)["true_pos_rate"]
    assert got[:2] == ("privileged", 1.0) and got[2] == "unprivileged" and math.isnan(got[3])


def test_length_one_broadcasts_like_numpy():
    kw = dict(pred=A([1]), label=A([1, 0, 1]), positive_outcome_label=1, negative_outcome_label=0)
    for m in METRICS:
        assert same(m(**kw)[m.__name__], REF[m.__name__](**kw)[m.__name__])


def test_delegating_metrics_look_up_the_rate_at_call_time(monkeypatch):
    calls = []

    def fake(**kw):
        calls.append(sorted(kw))
        return {"true_pos_rate": 0.125}

    monkeypatch.setattr(metrics, "true_pos_rate", fake)
    kw = dict(pred=A([1, 0]), label=A([1, 1]), protected=A([1, 0]), positive_outcome_label=1, x=3)
    assert equal_opportunity(**kw) == {"equal_opportunity": 0.125}
    assert equal_odds_tpr(**kw) == {"equal_odds_tpr": 0.125}
    assert calls == [["label", "positive_outcome_label", "pred"]] * 2
    assert metric_protected(equal_opportunity, A([1, 0]), A([1, 1]), A([1, 0]), 1, 0, 1, 0) == {
        "equal_opportunity": ("privileged", 0.125, "unprivileged", 0.125)}
    assert true_pos_rate(**kw) == {"true_pos_rate": 0.5}  # the original is untouched


# ---------------------------------------------------------------- group comparison by hand

PROT = A([1, 1, 0, 0])


@pytest.mark.parametrize(
    "metric, pred, label, priv_value, unpriv_value",
    [
        (true_pos_rate, A([1, 1, 1, 0]), A([1, 1, 1, 1]), 1.0, 0.5),
        (accuracy, A([1, 0, 0, 0]), A([1, 1, 0, 0]), 0.5, 1.0),
        (true_neg_rate, A([1, 0, 0, 1]), A([0, 0, 0, 0]), 0.5, 0.5),
        (true_neg_rate, A([1, 0, 0, 1]), A([1, 1, 0, 0]), np.nan, 0.5),  # privileged: one class only
        (demographic_parity, A([1, 1, 0, 1]), A([0, 0, 0, 0]), 1.0, 0.5),
        (equal_odds_tpr, A([0, 1, 1, 1]), A([1, 1, 1, 0]), 0.5, 1.0),
        (equal_odds_tnr, A([0, 1, 0, 1]), A([0, 0, 0, 0]), 0.5, 0.5),
        (equal_opportunity, A([0, 0, 1, 0]), A([1, 1, 1, 1]), 0.0, 0.5),
    ],
)
def test_group_values(metric, pred, label, priv_value, unpriv_value):
    name = metric.__name__
    got = metric_protected(metric=metric, pred=pred, label=label, protected=PROT, privileged=1, unprivileged=0,
                           positive_outcome_label=1, negative_outcome_label=0)
    assert list(got) == [name]
    assert got[name][0::2] == ("privileged", "unprivileged")
    assert same(got[name][1], priv_value if np.isnan(priv_value) else np.float64(priv_value))
    assert same(got[name][3], np.float64(unpriv_value))
    diff = metric_diff(metric, pred, label, PROT, 1, 0, 1, 0)
    assert list(diff) == [name]
    assert same(diff[name], np.float64(priv_value - unpriv_value))


@pytest.mark.parametrize(
    "priv_value, unpriv_value, expected",
    [
        (0.5, 0.75, -0.25),
        (0.75, 0.5, 0.25),
        (0.4, 0.0, 0.4),  # a zero unprivileged value still gives the difference
        (0.0, 0.0, 0.0),
        (0.0, 0.4, -0.4),
        (np.nan, 0.5, np.nan),
        (0.5, np.nan, np.nan),
    ],
)
def test_metric_diff_is_the_plain_difference(priv_value, unpriv_value, expected):
    def fixed(pred=None, **kw):
        return {"fixed": priv_value if pred[0] == 1 else unpriv_value}

    got = metric_diff(fixed, A([1, 0]), A([1, 0]), A([1, 0]), 1, 0, 1, 0)["fixed"]
    assert got == expected or (np.isnan(expected) and np.isnan(got))


@pytest.mark.parametrize("metric", METRICS, ids=lambda m: m.__name__)
def test_empty_groups(metric):
    name = metric.__name__
    pred, label = A([1, 0, 1]), A([1, 0, 0])
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        got = metric_protected(metric, pred, label, A([1, 1, 1]), 1, 7, 1, 0)[name]
        diff = metric_diff(metric, pred, label, A([1, 1, 1]), 1, 7, 1, 0)[name]
    assert np.isnan(got[3]) and np.isnan(diff)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert same(got[1], ref_groups(name, pred, label, A([1, 1, 1]), 1, 7, 1, 0)[0])
    # only the mean of an empty group warns, as numpy does
    assert bool(seen) == (metric is accuracy)


def test_equal_group_values_select_the_same_rows():
    got = metric_protected(accuracy, A([1, 0, 1]), A([1, 1, 1]), A([2, 2, 5]), 2, 2, 1, 0)
    assert got == {"accuracy": ("privileged", 0.5, "unprivileged", 0.5)}
    assert metric_diff(accuracy, A([1, 0, 1]), A([1, 1, 1]), A([2, 2, 5]), 2, 2, 1, 0) == {"accuracy": 0.0}


def test_user_metric_sees_privileged_rows_first_with_four_keywords():
    calls = []

    def recorder(**kw):
        calls.append(kw)
        return {"recorder": len(kw["pred"])}

    pred, label, prot = A([10, 11, 12, 13, 14]), A([0, 1, 0, 1, 0]), A(["u", "p", "x", "p", "u"])
    assert metric_protected(recorder, pred, label, prot, "p", "u", "yes", "no") == {
        "recorder": ("privileged", 2, "unprivileged", 2)}
    assert [list(c) for c in calls] == [["pred", "label", "positive_outcome_label", "negative_outcome_label"]] * 2
    assert calls[0]["pred"].tolist() == [11, 13] and calls[0]["label"].tolist() == [1, 1]
    assert calls[1]["pred"].tolist() == [10, 14] and calls[1]["label"].tolist() == [0, 0]
    assert (calls[0]["positive_outcome_label"], calls[0]["negative_outcome_label"]) == ("yes", "no")
    calls.clear()
    assert metric_diff(recorder, pred, label, prot, "p", "u", 1, 0) == {"recorder": 0}
    assert [c["pred"].tolist() for c in calls] == [[11, 13], [10, 14]]


def test_user_metric_with_numpy_int_protected_uses_the_callable():
    seen = []

    def m(pred, label, positive_outcome_label, negative_outcome_label):
        seen.append(pred.dtype)
        return {"m": float(pred.sum())}

    assert metric_diff(m, A([1, 2, 3]), A([0, 0, 0]), A([1, 0, 1]), 1, 0, 1, 0) == {"m": 2.0}
    assert seen == [np.dtype(int)] * 2


class Unnamed:
    def __call__(self, **kw):
        return {"x": 1}


def needs_protected(pred, label, positive_outcome_label, negative_outcome_label, protected):
    return {"needs_protected": 1}


def wrong_key(**kw):
    return {"other": 1}


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: metric_protected(Unnamed(), A([1]), A([1]), A([1]), 1, 0, 1, 0), AttributeError),
        (lambda: metric_diff(wrong_key, A([1]), A([1]), A([1]), 1, 0, 1, 0), KeyError),
        (lambda: metric_protected(needs_protected, A([1]), A([1]), A([1]), 1, 0, 1, 0), TypeError),
        (lambda: metric_protected(accuracy, [1, 0], [1, 1], A([1, 0]), 1, 0, 1, 0), TypeError),
        (lambda: metric_diff(accuracy, A([1, 0]), A([1, 1]), A([1, 0]), 1, 0, 1, 0, extra=1), TypeError),
        (lambda: metric_protected(accuracy, A([1, 0]), A([1, 1]), A([1, 0]), 1, 0, 1), TypeError),
    ],
)
def test_group_comparison_errors(call, error):
    with pytest.raises(error):
        call()


def test_wrong_key_error_names_the_metric():
    with pytest.raises(KeyError, match="wrong_key"):
        metric_protected(wrong_key, A([1]), A([1]), A([1]), 1, 0, 1, 0)


# ---------------------------------------------------------------- predictions_changed by hand


@pytest.mark.parametrize(
    "predi, predf, pos, neg, expected",
    [
        (A([1, 1, 0, 0]), A([0, 1, 1, 1]), 1, 0, (1, 2, 3, 1, -1)),
        (A([1, 1, 0, 0]), A([1, 1, 0, 0]), 1, 0, (0, 0, 0, 0, 0)),
        (A([1, 2]), A([2, 2]), 1, 0, (0, 0, 0, -1, 0)),
        (A(["a", "b"]), A(["b", "b"]), "a", "b", (1, 0, 1, -1, 1)),
        (A([True, False]), A([False, False]), True, False, (1, 0, 1, -1, 1)),
    ],
)
def test_predictions_changed(predi, predf, pos, neg, expected):
    got = predictions_changed(predi, predf, pos, neg)
    assert list(got) == ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed",
                         "count_all_pos_changed", "count_all_neg_changed"]
    assert tuple(got.values()) == expected
    assert all(type(v) is np.int64 for v in got.values())


def test_predictions_changed_of_nothing_is_plain_zero():
    got = predictions_changed(A([], dtype=int), A([], dtype=int), 1, 0)
    assert all(type(v) is int and v == 0 for v in got.values())


def test_predictions_changed_length_mismatch():
    with pytest.raises(ValueError, match="could not be broadcast"):
        predictions_changed(A([1, 0, 1]), A([1, 0]), 1, 0)


# ---------------------------------------------------------------- equal to numpy on random data

N = 100_000


def random_case(kind, seed=7):
    rng = np.random.default_rng(seed)
    if kind == "int":
        return (rng.integers(0, 3, N), rng.integers(0, 3, N), rng.integers(0, 3, N), 1, 0, 1, 0)
    if kind == "float":
        vals = A([0.0, 1.0, 2.0, np.nan])
        return (rng.choice(vals, N), rng.choice(vals, N), rng.choice(vals, N), 1.0, 0.0, 1.0, 0.0)
    if kind == "bool":
        return (rng.random(N) < 0.6, rng.random(N) < 0.5, rng.random(N) < 0.3, True, False, True, False)
    if kind == "str":
        s = A(["yes", "no", "maybe"])
        return (rng.choice(s, N), rng.choice(s, N), rng.choice(A(["m", "f", "x"]), N), "m", "f", "yes", "no")
    if kind == "object":
        pred, label, prot, *rest = random_case("str", seed)
        return (pred.astype(object), label.astype(object), prot.astype(object), *rest)
    if kind == "mixed":  # int8 predictions, float32 labels, uint16 groups, numpy scalars
        return (rng.integers(0, 3, N).astype(np.int8), rng.integers(0, 3, N).astype(np.float32),
                rng.integers(0, 3, N).astype(np.uint16), np.uint16(2), np.int64(0), np.float32(1), np.int8(0))
    if kind == "strided":
        pred, label, prot, *rest = random_case("int", seed)
        grid = np.asfortranarray(np.stack([pred, label, prot], axis=1))
        return (grid[::-1, 0], grid[::-1, 1], np.tile(prot, 2)[::2], *rest)
    if kind == "series":
        pred, label, prot, *rest = random_case("int", seed)
        return (pd.Series(pred), pd.Series(label), pd.Series(prot), *rest)
    raise ValueError(kind)


@pytest.mark.parametrize("kind", ["int", "float", "bool", "str", "object", "mixed", "strided", "series"])
def test_equal_to_numpy_on_random_arrays(kind):
    assert run_all(*random_case(kind)) == []


def test_empty_arrays_equal_to_numpy():
    e = A([], dtype=np.int64)
    assert run_all(e, e, e, 1, 0, 1, 0) == []


# ---------------------------------------------------------------- numpy's comparison rules, dtype by dtype

DTYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f4", "f8", ">i4", "f2"]
SCALARS = [0, 1, -1, 255, 256, 2**53 + 1, 2**63, 2**64, 1.0, 0.5, 0.1, np.float32(0.1), float("nan"),
           np.uint8(1), np.int8(-1), np.uint64(2**63), True, np.bool_(False), None, "a"]


def values_of(dtype, rng, n=400):
    pool = A([0, 1, -1, 2, 255, 256, 2**53 + 1, 2**53])
    if np.dtype(dtype).kind == "f":
        pool = np.concatenate([pool.astype(float), [0.1, 0.5, np.nan, float(np.float32(0.1))]])
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return rng.choice(pool, n).astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_comparisons_follow_numpy_for_every_dtype_and_scalar(dtype):
    rng = np.random.default_rng(3)
    bad = []
    for other in DTYPES:
        pred, label, prot = values_of(dtype, rng), values_of(other, rng), values_of(other, rng)
        for i, s in enumerate(SCALARS):
            t = SCALARS[(i * 7 + 3) % len(SCALARS)]
            for mismatch in run_all(pred, label, prot, s, t, s, t):
                bad.append((dtype, other, s, t, mismatch))
    assert bad == []
