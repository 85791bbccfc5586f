"""Synthetic tables with a bias planted in one categorical level.

Shared by the tests and the benchmarks (benchmarks put the tests folder on
sys.path and ``import synthetic``). Keep the signature of `make_table` stable.

Layout of the frame that `make_table` returns, columns in this order:

- ``cat_0`` .. ``cat_{n_categorical-1}``: categorical features, integer codes
  0 .. n_levels-1 (int64; float64 with NaN for a column given in `missing`);
- ``cont_0`` .. ``cont_{n_continuous-1}``: continuous features (float64);
  ``cont_0`` is a proxy of the protected attribute (its mean is higher in the
  privileged group), the others carry part of the outcome;
- ``group`` (PROTECTED): 1 for the privileged rows, 0 for the unprivileged
  (int64);
- ``label`` (LABEL): 1 for the positive outcome, 0 for the negative (int64).

Everything is numeric, so the frame goes through the dataset loader without
transforms (pass `cat_cols(frame)` / `cont_cols(frame)` as its column types)
and its columns can also be put into a `Dataset` by hand.
"""
import numpy as np
import pandas as pd

from vorn_core.biasparams import BiasParams

LABEL = "label"
PROTECTED = "group"
PRIVILEGED = 1
UNPRIVILEGED = 0
POSITIVE = 1
NEGATIVE = 0


def bias_params():
    """The `BiasParams` that match every frame of `make_table`."""
    return BiasParams(
        protected=PROTECTED,
        privileged=PRIVILEGED,
        unprivileged=UNPRIVILEGED,
        positive_outcome_label=POSITIVE,
        negative_outcome_label=NEGATIVE,
    )


def make_table(n=2000, seed=0, *, n_categorical=3, n_levels=4, n_continuous=3,
               bias_level=None, flip_share=0.8, positive_share=0.6, missing=None):
    """A table of `n` rows drawn from a generator seeded with `seed`, and its
    `BiasParams`: returns ``(frame, bias_params)``.

    - `n_categorical` categorical columns of `n_levels` levels each (codes
      0 .. n_levels-1, levels equally likely); `n_continuous` continuous
      columns (at least 1: ``cont_0`` is the protected attribute's proxy).
    - The outcome is positive with a probability around `positive_share`,
      raised by ``cont_1`` (when present) and by the level of ``cat_0`` (when
      present), the same way for both protected groups: with nothing planted,
      no segment is biased beyond noise.
    - `bias_level`: None (nothing planted), or ``(column, level)``, e.g.
      ``("cat_1", 2)``: in the rows of that categorical level, a share
      `flip_share` of the unprivileged group's positive labels, chosen at
      random, is turned negative. The rows themselves are unchanged.
    - `missing`: None, or ``(column, share)``, e.g. ``("cat_1", 0.1)``: a
      share of that categorical column's values, chosen at random after
      everything else is drawn, becomes NaN (the column turns float64); the
      rest of the table is the one drawn without it.
    """
    if n_continuous < 1:
        raise ValueError("n_continuous must be at least 1 (cont_0 is the proxy column)")
    rng = np.random.default_rng(seed)
    group = (rng.random(n) < 0.5).astype(np.int64)

    columns = {}
    for j in range(n_categorical):
        columns[f"cat_{j}"] = rng.integers(0, n_levels, n).astype(np.int64)
    # the proxy lets a model that never sees the protected column tell the groups apart
    columns["cont_0"] = np.round(rng.normal(45.0, 8.0, n) + 12.0 * group, 3)
    for j in range(1, n_continuous):
        columns[f"cont_{j}"] = np.round(rng.normal(0.0, 1.0, n) * (j + 1), 3)

    score = np.full(n, np.log(positive_share / (1 - positive_share)))
    if n_continuous > 1:
        score += 0.8 * columns["cont_1"] / 2.0
    if n_categorical > 0:
        score += 0.3 * (columns["cat_0"] - (n_levels - 1) / 2.0)
    label = (rng.random(n) < 1.0 / (1.0 + np.exp(-score))).astype(np.int64)

    if bias_level is not None:
        column, level = bias_level
        if column not in columns or not column.startswith("cat_"):
            raise ValueError(f"bias_level names no categorical column: {column!r}")
        hit = np.flatnonzero((columns[column] == level) & (group == UNPRIVILEGED) & (label == POSITIVE))
        flipped = rng.choice(hit, size=int(round(flip_share * hit.size)), replace=False)
        label[flipped] = NEGATIVE

    if missing is not None:
        column, share = missing
        if column not in columns or not column.startswith("cat_"):
            raise ValueError(f"missing names no categorical column: {column!r}")
        values = columns[column].astype(np.float64)
        values[rng.random(n) < share] = np.nan
        columns[column] = values

    frame = pd.DataFrame(columns)
    frame[PROTECTED] = group
    frame[LABEL] = label
    return frame, bias_params()


def cat_cols(frame):
    """The categorical feature columns of a frame of `make_table`."""
    return [c for c in frame.columns if c.startswith("cat_")]


def cont_cols(frame):
    """The continuous feature columns (the protected column included, as the
    dataset loader expects every non-label column to be typed)."""
    return [c for c in frame.columns if c.startswith("cont_")] + [PROTECTED]
