"""resample_group and make_repaired_dataset: target counts, draws, kept rows,
and the native paths against the numpy formulation of the same resampling."""
import fractions
import inspect

import numpy as np
import pytest

from vorn_core.pipelines import make_repaired_dataset, resample_group

from conftest import make_dataset
from numpy_repair import resample_group as reference


def assert_same(got, expected):
    assert len(got) == 4 and len(got[3]) == 4
    for g, e in zip(got[:3] + tuple(got[3]), expected[:3] + tuple(expected[3])):
        assert type(g) is np.ndarray
        assert g.dtype == e.dtype and g.shape == e.shape
        np.testing.assert_array_equal(g, e)


def groups(unpriv_pos, priv_pos, unpriv_neg, priv_neg, columns=3):
    """Rows of the four groups in that order (protected 1 privileged, label 1 positive)."""
    sizes = [unpriv_pos, priv_pos, unpriv_neg, priv_neg]
    protected = np.repeat([0, 1, 0, 1], sizes)
    label = np.repeat([1, 1, 0, 0], sizes)
    data = np.arange(sum(sizes) * columns, dtype=float).reshape(-1, columns)
    return data, label, protected


def counts_of(result):
    return [len(i) for i in result[3]]


@pytest.mark.parametrize("ratio, target", [(1, 8), (0, 3), (0.5, 5), (2, 13), (1.0, 8)])
def test_target_between_the_smaller_and_the_larger_group(ratio, target):
    data, label, protected = groups(3, 8, 4, 4)
    out = resample_group(data, label, protected, 1, 0, 1, 0, ratio, 4)
    assert counts_of(out) == [target, target, 4, 4]
    assert_same(out, reference(data, label, protected, 1, 0, 1, 0, ratio, 4))
    # the larger group is redrawn too: its rows come from the draw, not once each
    assert not np.array_equal(out[3][1], np.arange(3, 11)) or ratio not in (1, 1.0)


def test_target_truncates_the_exact_double_without_fused_multiply_add():
    # 3 * 0.7 + 3 * 0.3 is just below 3 when each operation is rounded on its own
    data, label, protected = groups(3, 3, 5, 5)
    out = resample_group(data, label, protected, 1, 0, 1, 0, 0.3, 4)
    assert counts_of(out) == [2, 2, 5, 5]


@pytest.mark.parametrize("ratio", [np.float64(0.3), np.float32(0.3), fractions.Fraction(1, 3), True, 10 ** 20 // 10 ** 19])
def test_other_number_types_use_the_interpreters_arithmetic(ratio):
    data, label, protected = groups(3, 8, 2, 6)
    assert_same(resample_group(data, label, protected, 1, 0, 1, 0, ratio, 4),
                reference(data, label, protected, 1, 0, 1, 0, ratio, 4))


@pytest.mark.parametrize("ratio, error, text", [
    ("a", TypeError, "unsupported operand"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    (1e308, OverflowError, "cannot convert float infinity to integer"),
])
def test_ratio_that_is_not_a_usable_number(ratio, error, text):
    data, label, protected = groups(0, 8, 2, 6)
    with pytest.raises(error, match=text):
        resample_group(data, label, protected, 1, 0, 1, 0, ratio, 4)


@pytest.mark.parametrize("sizes, ratio, kept", [
    ((3, 8, 0, 5), 1, "neg"),   # a group without negative rows
    ((3, 8, 4, 6), -5, "both"),  # a target of zero or less
    ((0, 0, 0, 0), 1, "both"),  # no rows at all
])
def test_outcomes_that_are_not_drawn_keep_their_rows_once_in_order(sizes, ratio, kept):
    data, label, protected = groups(*sizes)
    out = resample_group(data, label, protected, 1, 0, 1, 0, ratio, 4)
    assert_same(out, reference(data, label, protected, 1, 0, 1, 0, ratio, 4))
    bounds = np.cumsum((0,) + sizes)
    for g in ((2, 3) if kept == "neg" else (0, 1, 2, 3)):
        np.testing.assert_array_equal(out[3][g], np.arange(bounds[g], bounds[g + 1]))
    assert out[0].shape[1] == 3


def test_an_outcome_kept_as_it_is_does_not_advance_the_generator():
    with_neg = groups(3, 8, 0, 5)
    without_neg = groups(3, 8, 0, 0)
    a = resample_group(*with_neg, 1, 0, 1, 0, 1, 7)
    b = resample_group(*without_neg, 1, 0, 1, 0, 1, 7)
    np.testing.assert_array_equal(a[3][0], b[3][0])
    np.testing.assert_array_equal(a[3][1], b[3][1])


def test_zero_rows_keep_the_column_count_and_draw_nothing():
    out = resample_group(np.empty((0, 4)), np.empty(0, int), np.empty(0, int), 1, 0, 1, 0, 1, 4)
    assert out[0].shape == (0, 4) and out[1].shape == (0,) and out[2].shape == (0,)
    assert [i.tolist() for i in out[3]] == [[], [], [], []]


def test_rows_outside_both_groups_or_both_outcomes_are_dropped():
    data = np.arange(8.0).reshape(-1, 1)
    protected = np.array([0, 1, 2, 0, 1, 0, 1, 1])
    label = np.array([1, 1, 1, 5, 5, 0, 0, 1])
    out = resample_group(data, label, protected, 1, 0, 1, 0, 0, 4)
    used = set(np.concatenate(out[3]).tolist())
    assert used <= {0, 1, 5, 6, 7} and not used & {2, 3, 4}
    assert set(out[2].tolist()) <= {0, 1} and set(out[1].tolist()) <= {0, 1}


def test_same_seed_same_rows_and_each_call_starts_its_own_stream():
    data, label, protected = groups(5, 9, 7, 3)
    first = resample_group(data, label, protected, 1, 0, 1, 0, 1, 11)
    assert_same(resample_group(data, label, protected, 1, 0, 1, 0, 1, 11), first)
    other = resample_group(data, label, protected, 1, 0, 1, 0, 1, 12)
    assert not np.array_equal(other[3][0], first[3][0])
    assert counts_of(resample_group(data, label, protected, 1, 0, 1, 0, 1, None)) == [9, 9, 7, 7]


def _mixed(seed=1, n=300):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, 6)), rng.integers(0, 3, n), rng.integers(0, 3, n)


# Inputs the native paths take and inputs they hand to numpy: results must agree.
CASES = {
    "int64": lambda x, y, p: (x, y, p, 1, 0, 1, 0),
    "strided columns": lambda x, y, p: (x[:, ::2], y, p, 1, 0, 1, 0),
    "fortran order": lambda x, y, p: (np.asfortranarray(x), y, p, 1, 0, 1, 0),
    "read-only views": lambda x, y, p: tuple(_ro(a) for a in (x[::-1], y[::-1], p[::-1])) + (1, 0, 1, 0),
    "1-d data": lambda x, y, p: (x[:, 0], y, p, 1, 0, 1, 0),
    "float labels, int8 groups": lambda x, y, p: (x, y.astype(float), p.astype(np.int8), 1.0, 0.0, 1, 0),
    "float32 labels": lambda x, y, p: (x, y.astype(np.float32), p, 1.0, 0.0, 1, 0),
    "bool groups": lambda x, y, p: (x, y, p.astype(bool), 1, 0, True, False),
    "numpy scalar values": lambda x, y, p: (x, y, p, np.int64(1), np.int8(0), np.uint8(1), np.float64(0)),
    "same group twice": lambda x, y, p: (x, y, p, 1, 0, 1, 1),
    "string data": lambda x, y, p: (x.astype(str), y, p, 1, 0, 1, 0),
    "object labels and groups": lambda x, y, p: (x, y.astype(str).astype(object), p.astype(str).astype(object),
                                                  "1", "0", "1", "0"),
    "object data": lambda x, y, p: (x.astype(object), y, p, 1, 0, 1, 0),
    "3-d data": lambda x, y, p: (x.reshape(-1, 3, 2), y, p, 1, 0, 1, 0),
    "value absent": lambda x, y, p: (x, y, p, 7, 0, 1, 0),
    "big int value": lambda x, y, p: (x, y, p, 2 ** 70, 0, 1, 0),
}


def _ro(a):
    a = a.copy()
    a.flags.writeable = False
    return a[::1]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("ratio", [1, 0.5])
def test_native_and_numpy_formulations_agree(case, ratio):
    args = CASES[case](*_mixed())
    assert_same(resample_group(*args, ratio, 4), reference(*args, ratio, 4))


@pytest.mark.parametrize("args, error", [
    # arrays that are not row-aligned: numpy's own errors
    ((np.zeros((5, 2)), np.ones(5, int), np.ones(4, int)), ValueError),
    ((np.zeros((3, 2)), np.ones(5, int), np.repeat([0, 1], [2, 3])), IndexError),
])
def test_misaligned_arrays_raise_numpys_errors(args, error):
    with pytest.raises(error) as got:
        resample_group(*args, 1, 0, 1, 0, 1, 4)
    with pytest.raises(error) as expected:
        reference(*args, 1, 0, 1, 0, 1, 4)
    assert str(got.value) == str(expected.value)


def test_signature_and_keywords():
    assert list(inspect.signature(resample_group).parameters) == [
        "data", "label", "protected", "positive_outcome", "negative_outcome", "privileged", "unprivileged",
        "ratio", "random_seed"]
    assert all(p.default is inspect.Parameter.empty for p in inspect.signature(resample_group).parameters.values())
    assert resample_group.__doc__ is None and make_repaired_dataset.__doc__ is None
    data, label, protected = groups(2, 4, 3, 1)
    by_keyword = resample_group(data=data, label=label, protected=protected, positive_outcome=1, negative_outcome=0,
                                privileged=1, unprivileged=0, ratio=1, random_seed=3)
    assert_same(by_keyword, resample_group(data, label, protected, 1, 0, 1, 0, 1, 3))


def test_repaired_dataset_continues_the_parents_history():
    parent = make_dataset()
    history = list(parent.history)
    x, y, p = parent.x_train[:10].copy(), parent.y_train[:10].copy(), parent.protected_train[:10].copy()
    repaired = make_repaired_dataset(parent_dataset=parent, x_train_r=x, y_train_r=y, protected_train_r=p,
                                     x_valid_r=parent.x_valid, y_valid_r=parent.y_valid,
                                     protected_valid_r=parent.protected_valid, col=parent.col, name="Repaired")
    assert parent.history == history
    assert len(repaired.history) == len(history) + 1 and repaired.history[:-1] == history
    assert repaired.history[-1][0] == repaired.id and repaired.name == "Repaired"
    assert repaired.x_train is x and not x.flags.writeable and repaired.col is parent.col
    assert repaired.x_valid is parent.x_valid
    assert list(inspect.signature(make_repaired_dataset).parameters) == [
        "parent_dataset", "x_train_r", "y_train_r", "protected_train_r", "x_valid_r", "y_valid_r",
        "protected_valid_r", "col", "name"]
    with pytest.raises(AttributeError):
        make_repaired_dataset(object(), x, y, p, x, y, p, parent.col, "no history")
