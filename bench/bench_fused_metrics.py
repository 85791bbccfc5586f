"""The metrics step's work (7 metrics: overall, per group and the difference)
against the bandwidth floor and a numpy formulation, on the same arrays.

- floor: one np.sum over each of the step's three arrays;
- numpy: group masks built once, every count taken with np.count_nonzero;
- step: CalculateMetricsStep.execute with the seven package metrics (one
  shared counting pass);
- alone: the same step with metric_protected and metric_diff patched in the
  steps module, so every call counts on its own (the path without sharing:
  one kernel pass per call).

Per-segment bias: 20 segments, each segment's arrays measured as the
identification does (accuracy overall and per group, the bias metric
true_pos_rate overall, per group and the difference), against the floor over
all rows. Ratios are time / floor (lower is better) and numpy / step.
"""
import sys
import types

import numpy as np

from timing import best
import vorn_core.metrics as m
import vorn_core.pipelines.steps as steps
from vorn_core.pipelines.steps import CalculateMetricsStep

ALL = [m.accuracy, m.true_pos_rate, m.true_neg_rate, m.demographic_parity, m.equal_opportunity,
       m.equal_odds_tpr, m.equal_odds_tnr]
BIAS = types.SimpleNamespace(privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
LOG = types.SimpleNamespace(info=lambda *a, **k: None)


def floor(pred, label, protected):
    return np.sum(pred), np.sum(label), np.sum(protected)


def numpy_counts(pred, label, protected):
    eq, lp, ln, pp = pred == label, label == 1, label == 0, pred == 1
    out = []
    for g in (None, protected == 1, protected == 0):
        rows = len(pred) if g is None else np.count_nonzero(g)
        masks = (eq, lp, eq & lp, ln, eq & ln, pp) if g is None else (
            eq & g, lp & g, eq & lp & g, ln & g, eq & ln & g, pp & g)
        out.append((rows,) + tuple(np.count_nonzero(x) for x in masks))
    return out


def run_step(metrics, pred, label, protected):
    store = types.SimpleNamespace(computed_metrics=[], protected_metrics=[], diff_metrics=[])
    CalculateMetricsStep(pred=pred, label=label, protected=protected, bias_params=BIAS,
                         metrics=metrics).execute(LOG, types.SimpleNamespace(store=store, model=None))
    return store


def unshared(fn):
    """fn run with every metric call made on its own."""
    def run(*args):
        saved = steps.metric_protected, steps.metric_diff
        steps.metric_protected = lambda **kw: m.metric_protected(**kw)
        steps.metric_diff = lambda **kw: m.metric_diff(**kw)
        try:
            return fn(*args)
        finally:
            steps.metric_protected, steps.metric_diff = saved
    return run


def main():
    rng = np.random.default_rng(0)
    print(f"{'rows':>9} {'floor ms':>9} {'numpy ms':>9} {'step ms':>9} {'alone ms':>9} "
          f"{'step/floor':>10} {'numpy/step':>10} {'alone/step':>10}")
    for n in (10**6, 10**7):
        repeat = 15 if n <= 10**6 else 5
        pred, label = rng.integers(0, 2, n), rng.integers(0, 2, n)
        protected = rng.integers(0, 3, n)
        t_floor, _ = best(lambda: floor(pred, label, protected), repeat)
        t_numpy, _ = best(lambda: numpy_counts(pred, label, protected), repeat)
        t_step, shared = best(lambda: run_step(ALL, pred, label, protected), repeat)
        t_alone, alone = best(lambda: unshared(run_step)(ALL, pred, label, protected), repeat)
        assert shared.__dict__ == alone.__dict__
        print(f"{n:>9} {t_floor*1e3:9.2f} {t_numpy*1e3:9.2f} {t_step*1e3:9.2f} {t_alone*1e3:9.2f} "
              f"{t_step/t_floor:10.2f} {t_numpy/t_step:10.2f} {t_alone/t_step:10.2f}")

    print("\nper-segment bias, 20 segments")
    print(f"{'rows':>9} {'floor ms':>9} {'step ms':>9} {'alone ms':>9} {'step/floor':>10} {'alone/step':>10}")
    for n in (10**6, 10**7):
        repeat = 15 if n <= 10**6 else 5
        pred, label = rng.integers(0, 2, n), rng.integers(0, 2, n)
        protected = rng.integers(0, 3, n)
        seg = rng.integers(0, 20, n)
        parts = [(pred[seg == s], label[seg == s], protected[seg == s]) for s in range(20)]
        metrics = [m.accuracy, m.true_pos_rate]

        def segments(metrics):
            return [run_step(metrics, *p) for p in parts]

        t_floor, _ = best(lambda: floor(pred, label, protected), repeat)
        t_step, shared = best(lambda: segments(metrics), repeat)
        t_alone, alone = best(lambda: unshared(segments)(metrics), repeat)
        assert [s.__dict__ for s in shared] == [s.__dict__ for s in alone]
        print(f"{n:>9} {t_floor*1e3:9.2f} {t_step*1e3:9.2f} {t_alone*1e3:9.2f} "
              f"{t_step/t_floor:10.2f} {t_alone/t_step:10.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
