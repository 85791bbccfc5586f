"""metric_protected and metric_diff against the plain numpy expressions.

For each metric the numpy side does what the group comparison describes: a
boolean mask per group, the group's rows selected with it, and the metric's
comparisons counted with np.count_nonzero. Both sides run in one process on the
same arrays; every value is checked to be identical before timing. The ratio is
numpy time / native time (above 1.0: the native one is faster).
"""
import math
import sys
import timeit

import numpy as np

from vorn_core import (
    accuracy,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    metric_diff,
    metric_protected,
    true_neg_rate,
    true_pos_rate,
)

POS, NEG, PRIV, UNPRIV = 1, 0, 1, 0


def np_rate(num, den):
    return num / den if den != 0 else np.nan


def np_true_pos_rate(pred, label):
    pos = label == POS
    return np_rate(np.count_nonzero((pred == label) & pos), np.count_nonzero(pos))


def np_true_neg_rate(pred, label):
    neg = label == NEG
    return np_rate(np.count_nonzero((pred == label) & neg), np.count_nonzero(neg))


NUMPY = {
    "accuracy": lambda pred, label: round(np.mean(pred == label), 2),
    "true_pos_rate": np_true_pos_rate,
    "true_neg_rate": np_true_neg_rate,
    "demographic_parity": lambda pred, label: np_rate(np.count_nonzero(pred == POS), len(pred)),
    "equal_odds_tpr": np_true_pos_rate,
    "equal_odds_tnr": np_true_neg_rate,
    "equal_opportunity": np_true_pos_rate,
}
METRICS = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr, equal_odds_tnr,
           equal_opportunity]


def numpy_groups(name, pred, label, prot):
    fn = NUMPY[name]
    mask = prot == PRIV
    priv = fn(pred[mask], label[mask])
    mask = prot == UNPRIV
    return priv, fn(pred[mask], label[mask])


def numpy_protected(name, pred, label, prot):
    priv, unpriv = numpy_groups(name, pred, label, prot)
    return {name: ("privileged", priv, "unprivileged", unpriv)}


def numpy_diff(name, pred, label, prot):
    priv, unpriv = numpy_groups(name, pred, label, prot)
    return {name: priv - unpriv}


def identical(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(identical(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def best(fn, number, repeat):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def make_inputs(rows, dtype, seed=1):
    rng = np.random.default_rng(seed)
    pred = rng.integers(0, 2, rows).astype(dtype)
    label = rng.integers(0, 2, rows).astype(dtype)
    prot = rng.integers(0, 3, rows).astype(dtype)  # a third value belongs to neither group
    return pred, label, prot


def run(rows, dtype, metrics, number, repeat, out):
    pred, label, prot = make_inputs(rows, dtype)
    ratios = []
    for m in metrics:
        name = m.__name__
        for label_fn, native, reference in (("metric_protected", metric_protected, numpy_protected),
                                            ("metric_diff", metric_diff, numpy_diff)):
            got = native(m, pred, label, prot, PRIV, UNPRIV, POS, NEG)
            want = reference(name, pred, label, prot)
            if not identical(got[name], want[name]):
                sys.exit(f"values differ for {label_fn}({name}) on {rows} rows: {got} != {want}")
            t_np = best(lambda: reference(name, pred, label, prot), number, repeat)
            t_nat = best(lambda: native(m, pred, label, prot, PRIV, UNPRIV, POS, NEG), number, repeat)
            ratios.append(t_np / t_nat)
            out.append((f"{rows:.0e}", np.dtype(dtype).name, label_fn, name, t_np * 1e3, t_nat * 1e3,
                        t_np / t_nat))
    return ratios


def main():
    rows_out = []
    summary = []
    for rows, number, repeat in ((10**6, 5, 5), (10**7, 1, 3)):
        r = run(rows, np.int64, METRICS, number, repeat, rows_out)
        summary.append((f"{rows:.0e}", "int64", min(r), float(np.exp(np.mean(np.log(r))))))
    # other element types at 1e6 rows, one metric each way
    for dtype in (np.int32, np.int8, np.float64, np.float32, np.bool_, np.uint64):
        r = run(10**6, dtype, [true_pos_rate], 5, 5, rows_out)
        summary.append(("1e+06", np.dtype(dtype).name, min(r), float(np.exp(np.mean(np.log(r))))))

    print(f"{'rows':>6} {'dtype':>7} {'function':<17} {'metric':<19} {'numpy ms':>9} {'native ms':>9} {'ratio':>7}")
    for rows, dt, fn, name, t_np, t_nat, ratio in rows_out:
        print(f"{rows:>6} {dt:>7} {fn:<17} {name:<19} {t_np:9.3f} {t_nat:9.3f} {ratio:7.1f}")
    print()
    print(f"{'rows':>6} {'dtype':>7} {'min ratio':>10} {'geo-mean ratio':>15}")
    for rows, dt, lo, gm in summary:
        print(f"{rows:>6} {dt:>7} {lo:10.1f} {gm:15.1f}")


if __name__ == "__main__":
    main()
