"""The metric steps answer the package's metrics from one shared count: the
stored lists equal those of calling every function on its own."""
import types
import warnings

import numpy as np
import pytest

import vorn_core.metrics as m
import vorn_core.pipelines.steps as steps
from unshared import call_alone, plain, same
from vorn_core.pipelines.steps import CalculateMetricsStep, CalculateRepairedMetricsStep

ALL = [m.accuracy, m.true_pos_rate, m.true_neg_rate, m.demographic_parity, m.equal_opportunity,
       m.equal_odds_tpr, m.equal_odds_tnr]


@pytest.fixture
def unshared(monkeypatch):
    return lambda: call_alone(monkeypatch)


def bias(priv=1, unpriv=0, pos=1, neg=0):
    return types.SimpleNamespace(privileged=priv, unprivileged=unpriv, positive_outcome_label=pos,
                                 negative_outcome_label=neg)


def run_metrics_step(metrics, pred, label, protected, params):
    store = types.SimpleNamespace(computed_metrics=[], protected_metrics=[], diff_metrics=[])
    pipeline = types.SimpleNamespace(store=store, model=None)
    log = types.SimpleNamespace(info=lambda *a, **k: None)
    step = CalculateMetricsStep(pred=pred, label=label, protected=protected, bias_params=params, metrics=metrics)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        step.execute(log, pipeline)
    return (store.computed_metrics, store.protected_metrics, store.diff_metrics), [
        (w.category, str(w.message)) for w in caught]


rng = np.random.default_rng(7)
N = 200
LABEL = rng.integers(0, 2, N)
PRED = rng.integers(0, 2, N)
PROT = rng.integers(0, 2, N)

CASES = {
    "int64": (PRED, LABEL, PROT, bias()),
    "int32 pred, uint8 label, bool protected": (
        PRED.astype(np.int32), LABEL.astype(np.uint8), PROT.astype(bool), bias(priv=True, unpriv=False)),
    "float32 pred, float64 label with NaN": (
        PRED.astype(np.float32), np.where(np.arange(N) % 9 == 0, np.nan, LABEL.astype(float)),
        PROT.astype(np.int16), bias(pos=1.0, neg=0.0)),
    "strided": (np.repeat(PRED, 2)[::2], np.repeat(LABEL, 3)[::3], PROT[::-1], bias()),
    "no unprivileged rows": (PRED, LABEL, np.ones(N, dtype=np.int64), bias()),
    "privileged rows of one class": (PRED, np.where(PROT == 1, 1, LABEL), PROT, bias()),
    "one group on both sides": (PRED, LABEL, PROT, bias(priv=1, unpriv=1)),
    "outcome labels absent": (PRED, LABEL, PROT, bias(pos=5, neg=7)),
    "empty arrays": (PRED[:0], LABEL[:0], PROT[:0], bias()),
    "text labels (not counted natively)": (
        np.where(PRED == 1, "yes", "no"), np.where(LABEL == 1, "yes", "no"), PROT, bias(pos="yes", neg="no")),
    "text protected": (PRED, LABEL, np.where(PROT == 1, "m", "f"), bias(priv="m", unpriv="f")),
}


@pytest.mark.parametrize("case", list(CASES))
def test_metrics_step_stores_what_the_single_calls_give(case, unshared):
    pred, label, protected, params = CASES[case]
    shared, shared_warnings = run_metrics_step(list(ALL), pred, label, protected, params)
    unshared()
    alone, alone_warnings = run_metrics_step([plain(f) for f in ALL], pred, label, protected, params)
    assert same(shared, alone)
    assert shared_warnings == alone_warnings


def test_a_user_metric_between_package_metrics_sees_every_call_and_changes_are_counted(unshared):
    seen = []

    def flipping(pred=None, label=None, **kwargs):
        # changes the arrays in place: the package metrics after it must count anew
        seen.append((len(pred), sorted(kwargs)))
        if len(pred) == N:
            pred[:50] = 1 - pred[:50]
        return {"flipping": 0.5}

    def run(metrics):
        seen.clear()
        lists, _ = run_metrics_step(metrics, PRED.copy(), LABEL, PROT, bias())
        return lists, list(seen)

    shared = run([m.true_pos_rate, flipping, m.true_pos_rate, m.demographic_parity])
    unshared()
    alone = run([plain(m.true_pos_rate), flipping, plain(m.true_pos_rate), plain(m.demographic_parity)])
    assert same(shared, alone)
    assert not same(shared[0][1][0], shared[0][1][2])  # the flip shows in the later result


def test_patched_functions_are_honoured(monkeypatch):
    calls = []

    def protected(**kw):
        calls.append(kw["metric"].__name__)
        return {"patched": kw["metric"].__name__}

    monkeypatch.setattr(steps, "metric_protected", protected)
    # the delegating metrics ask the module for their rate at each call
    monkeypatch.setattr(m, "true_pos_rate", lambda pred=None, label=None, positive_outcome_label=None, **kw: {
        "true_pos_rate": 0.25})
    (overall, per_group, diffs), _ = run_metrics_step([m.equal_opportunity, m.accuracy], PRED, LABEL, PROT, bias())
    assert calls == ["equal_opportunity", "accuracy"]
    assert per_group == [{"patched": "equal_opportunity"}, {"patched": "accuracy"}]
    assert diffs == [{"equal_opportunity": 0.0}]  # 0.25 - 0.25, from the patched rate
    assert overall == [m.accuracy(pred=PRED, label=LABEL)]


def test_repaired_metrics_step_stores_what_the_single_calls_give(unshared):
    dataset = types.SimpleNamespace(x_valid=None, y_valid=LABEL.astype(float), protected_valid=PROT)
    metrics = [m.accuracy, m.equal_odds_tnr, m.demographic_parity]

    def run(pipeline_metrics):
        store = types.SimpleNamespace(repaired_datasets=[dataset], bias_params=bias(), computed_metrics=[],
                                      diff_metrics=[], protected_metrics=[])
        pipeline = types.SimpleNamespace(store=store, model=None, metrics=pipeline_metrics)
        log = types.SimpleNamespace(info=lambda *a, **k: None)
        CalculateRepairedMetricsStep(pred=PRED).execute(log, pipeline)
        return store.computed_metrics, store.diff_metrics, store.protected_metrics

    shared = run(metrics)
    unshared()
    assert same(shared, run([plain(f) for f in metrics]))


def numpy_rates(pred, label, pos):
    """true_pos_rate and demographic_parity as the numpy expressions give them."""
    label_pos = label == pos
    tpr = sum((pred == label) & label_pos) / sum(label_pos) if sum(label_pos) != 0 else np.nan
    dp = sum(pred == pos) / len(pred) if len(pred) != 0 else np.nan
    return tpr, dp


@pytest.mark.parametrize("value", [0.1, np.float64(0.1), np.float32(0.1)])
def test_float32_arrays_meet_float_values_as_the_running_numpy_compares_them(value):
    # numpy 2 compares a float32 array with a numpy float64 in float64: 0.1 then matches nothing
    f32 = np.array([0.1, 0.1, 0.2, 0.2, 0.1], dtype=np.float32)
    pred, label, protected = f32[[0, 2, 2, 0, 1]], f32, f32[::-1].copy()
    params = bias(priv=value, unpriv=np.float32(0.2), pos=value, neg=np.float32(0.2))
    (overall, per_group, _), _ = run_metrics_step([m.true_pos_rate, m.demographic_parity], pred, label, protected,
                                                  params)
    tpr, dp = numpy_rates(pred, label, value)
    assert same(overall, [{"true_pos_rate": tpr}, {"demographic_parity": dp}])
    assert same(m.true_pos_rate(pred=pred, label=label, positive_outcome_label=value), overall[0])
    assert same(m.demographic_parity(pred=pred, positive_outcome_label=value), overall[1])
    groups = [numpy_rates(pred[protected == g], label[protected == g], value) for g in (value, np.float32(0.2))]
    assert same(per_group, [
        {"true_pos_rate": ("privileged", groups[0][0], "unprivileged", groups[1][0])},
        {"demographic_parity": ("privileged", groups[0][1], "unprivileged", groups[1][1])}])
