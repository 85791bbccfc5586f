"""The default repair step (ResampleUnbiasedSegmentsStep, ratio 1) on 1e6 training
rows x 12 features cut into 20 segments (the levels of one categorical column),
against the same resampling written with numpy in this file: per segment the
mask's row positions and their labels and groups, the four group masks, counts,
targets, the same default_rng(seed).choice draws; the drawn rows of all segments
are then gathered from the feature matrix at once. Repaired rows and drawn
positions must be identical.

Two figures: the resampling alone (the step with make_repaired_dataset swapped
for a stand-in that keeps the arrays), and the whole step, where both sides also
build the repaired Dataset (whose checksums hash every array's bytes, the same
work on both sides). Prints the best of several runs and the ratios."""
import logging
import pathlib
import sys
import time
import types

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import synthetic  # noqa: E402
from numpy_repair import resample_group as numpy_resample  # noqa: E402

from vorn_core.dataset import Dataset  # noqa: E402
from vorn_core.pipelines import ResampleUnbiasedSegmentsStep, make_repaired_dataset, steps  # noqa: E402
from vorn_core.store import Store  # noqa: E402

ROWS, SEGMENTS, REPEAT, SEED = 1_000_000, 20, 5, 4


def numpy_unbiased(store, seed, ratio=1):
    labels = [label for label in store.all_segment_labels]  # nothing flagged
    dataset, b = store.dataset, store.bias_params
    y, p = dataset.y_train, dataset.protected_train
    rows, indices = [], {}
    for label in labels:
        at = np.flatnonzero(store.segment_labels[label])
        # resampling the segment's row positions draws the rows themselves
        drawn, _, _, idx = numpy_resample(at, y[at], p[at], b.positive_outcome_label, b.negative_outcome_label,
                                          b.privileged, b.unprivileged, ratio, seed)
        rows.append(drawn)
        indices[label] = idx
    rows = np.concatenate(rows)
    return dataset.x_train[rows], y[rows], p[rows], indices


def make_store():
    frame, bias_params = synthetic.make_table(n=ROWS, seed=1, n_categorical=1, n_levels=SEGMENTS, n_continuous=11)
    features = synthetic.cat_cols(frame) + [c for c in frame.columns if c.startswith("cont_")]
    x = np.ascontiguousarray(frame[features].to_numpy())  # row-major, as the dataset loader gives
    n_valid = ROWS // 4
    dataset = Dataset(x_train=x, y_train=frame[synthetic.LABEL].to_numpy(),
                      protected_train=frame[synthetic.PROTECTED].to_numpy(), x_valid=x[:n_valid],
                      y_valid=frame[synthetic.LABEL].to_numpy()[:n_valid],
                      protected_valid=frame[synthetic.PROTECTED].to_numpy()[:n_valid],
                      col={"features_col": np.array(features), "cat_col": ["cat_0"], "cont_col": features[1:]},
                      history=[], name="synthetic")
    store = Store()
    store.dataset, store.bias_params = dataset, bias_params
    store.segment_labels = {f"{level}__cat_0": x[:, 0] == level for level in range(SEGMENTS)}
    store.all_segment_labels = list(store.segment_labels)
    return store


def best(fn):
    times, result = [], None
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def numpy_step(store, seed):
    x, y, p, indices = numpy_unbiased(store, seed)
    parent = store.dataset
    return make_repaired_dataset(parent, x, y, p, parent.x_valid, parent.y_valid, parent.protected_valid,
                                 parent.col, "ResampleUnbiasedSegmentsStep"), indices


def main():
    store = make_store()
    pipeline = types.SimpleNamespace(store=store, random_seed=SEED)
    log = logging.getLogger("bench")
    assert store.dataset.x_train.shape == (ROWS, 12)

    def native():
        store.repaired_datasets = []
        ResampleUnbiasedSegmentsStep().execute(log, pipeline)
        return store.repaired_datasets[-1], store.resampling_indx

    def keep_arrays(**kwargs):
        return types.SimpleNamespace(x_train=kwargs["x_train_r"], y_train=kwargs["y_train_r"],
                                     protected_train=kwargs["protected_train_r"])

    t_numpy, (x, y, p, indices) = best(lambda: numpy_unbiased(store, SEED))
    steps.make_repaired_dataset = keep_arrays
    try:
        t_native, (repaired, native_indices) = best(native)
    finally:
        steps.make_repaired_dataset = make_repaired_dataset

    np.testing.assert_array_equal(repaired.x_train, x)
    np.testing.assert_array_equal(repaired.y_train, y)
    np.testing.assert_array_equal(repaired.protected_train, p)
    assert repaired.x_train.dtype == x.dtype and list(native_indices) == list(indices)
    for label, idx in indices.items():
        for got, expected in zip(native_indices[label], idx):
            np.testing.assert_array_equal(got, expected)

    t_numpy_step, (numpy_dataset, _) = best(lambda: numpy_step(store, SEED))
    t_step, (step_dataset, _) = best(native)
    for name in ("x_train", "y_train", "protected_train"):
        assert numpy_dataset.checksum[name] == step_dataset.checksum[name]

    print(f"unbiased-segment repair, {ROWS:,} rows x 12 features, {SEGMENTS} segments, "
          f"{len(x):,} repaired rows (best of {REPEAT}; identical rows and positions)")
    print(f"  resampling:  numpy {t_numpy * 1e3:7.1f} ms   step {t_native * 1e3:7.1f} ms   "
          f"speed-up {t_numpy / t_native:5.2f}x")
    print(f"  whole step:  numpy {t_numpy_step * 1e3:7.1f} ms   step {t_step * 1e3:7.1f} ms   "
          f"speed-up {t_numpy_step / t_step:5.2f}x  (both build the repaired Dataset)")


if __name__ == "__main__":
    main()
