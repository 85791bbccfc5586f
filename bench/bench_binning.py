"""Binning 1e6 training rows x 12 continuous columns (plus 250,000 validation
rows): BinningStep against the numpy calls it stands for (np.empty, then per
column np.quantile(..., axis=0) and np.digitize(..., right=True) on the training
and the validation column), side by side in one process. Bins and thresholds
must be identical. Prints the best of several runs and the ratio."""
import logging
import types

import numpy as np
from timing import best

from vorn_core.pipelines import BinningStep, steps
from vorn_core.store import Store

ROWS, VALID_ROWS, COLUMNS, REPEAT = 1_000_000, 250_000, 12, 5
LEVELS = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]


def columns(rng, n):
    """Mixed continuous columns: floats, integer amounts with many ties, float32."""
    cols = []
    for j in range(COLUMNS):
        kind = j % 3
        if kind == 0:
            cols.append(rng.normal(100.0, 30.0, n))
        elif kind == 1:
            cols.append(rng.integers(0, 20_000, n).astype(np.float64))
        else:
            cols.append(rng.lognormal(3.0, 1.0, n).astype(np.float32).astype(np.float64))
    return np.column_stack(cols)


def numpy_binning(x_train, x_valid, names):
    xtb, xvb = np.empty(x_train.shape), np.empty(x_valid.shape)
    thresholds = {}
    for i, name in enumerate(names):
        c = x_train[:, i]
        thresholds[name] = np.quantile(c, LEVELS, axis=0)
        xtb[:, i] = np.digitize(c, thresholds[name], right=True)
        xvb[:, i] = np.digitize(x_valid[:, i], thresholds[name], right=True)
    return xtb, xvb, thresholds


def main():
    rng = np.random.default_rng(1)
    x_train, x_valid = columns(rng, ROWS), columns(rng, VALID_ROWS)
    names = np.array([f"c{j}" for j in range(COLUMNS)])
    dataset = types.SimpleNamespace(
        x_train=x_train, x_valid=x_valid, y_train=None, protected_train=None, y_valid=None, protected_valid=None,
        col={"features_col": names, "cat_col": [], "cont_col": list(names)}, history=[],
    )
    # time the binning itself: the binned Dataset's construction (checksums) is the same work either way
    steps.make_binned_dataset = lambda parent, xtb, yt, pt, xvb, yv, pv, col, name: (xtb, xvb)
    store = Store()
    store.dataset = dataset
    pipeline = types.SimpleNamespace(store=store)
    log = logging.getLogger("bench")

    def native():
        BinningStep(LEVELS).execute(log, pipeline)
        return store.binned_dataset + (store.feature_thresholds,)

    t_numpy, want = best(lambda: numpy_binning(x_train, x_valid, names), REPEAT)
    t_native, got = best(native, REPEAT)
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1]), "bins differ"
    assert list(got[2]) == list(want[2]) and all(got[2][k].tobytes() == want[2][k].tobytes() for k in want[2])
    print(f"binning {ROWS:,} training + {VALID_ROWS:,} validation rows x {COLUMNS} continuous columns")
    print(f"  numpy quantile + digitize: {t_numpy * 1e3:8.1f} ms")
    print(f"  BinningStep (native):      {t_native * 1e3:8.1f} ms")
    print(f"  ratio: {t_numpy / t_native:.2f}x faster, identical bins and thresholds")


if __name__ == "__main__":
    main()
