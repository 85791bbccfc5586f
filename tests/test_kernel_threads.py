"""The kernels spread large inputs over native threads (as many as OMP_NUM_THREADS
says, read at each call): every value the road stores is the same on one thread
as on several, down to the bit. The table is large enough for every threaded
kernel to split its work: binning, the protected statistics, the segments' row
gathering and the repair's joined rows."""
import functools
import importlib.util
import pathlib
import types
import uuid

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator
from sklearn.tree import DecisionTreeClassifier
from sklearn.tree._tree import Tree

import synthetic
from vorn_core import Dataset, Model, accuracy, dataset_loader_from_pandas

# scikit-learn 1.3 warns that k-means' default n_init will change
pytestmark = pytest.mark.filterwarnings("ignore:The default value of `n_init`:FutureWarning")

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "typical_road.py"


def tree():
    return Model(model_architecture=DecisionTreeClassifier(max_depth=4, random_state=4))


def run_road(threads):
    spec = importlib.util.spec_from_file_location("typical_road", EXAMPLE)
    road = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(road)
    table, bias_params = synthetic.make_table(n=70_000, seed=5, bias_level=("cat_1", 2))
    loader = dataset_loader_from_pandas(table, label=synthetic.LABEL, bias_params=bias_params,
                                        cat_col=synthetic.cat_cols(table), cont_col=synthetic.cont_cols(table))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("OMP_NUM_THREADS", threads)
        return road.run_road(loader, group_def=["cluster_level", "feature_level"], group_threshold=1000,
                             make_model=tree, make_identify_model=tree)


@pytest.fixture(scope="module")
def one_thread():
    return run_road("1")


def assert_same(a, b, where, ids=None):
    """Fails unless `b` holds what `a` holds: every value met, however deep, is compared by
    the rule of its type, and a type without a rule fails. `ids` pairs the ids the two runs
    drew, across calls."""
    ids = {} if ids is None else ids
    assert type(a) is type(b), f"{where}: {type_name(a)} against {type_name(b)}"
    same(a, b, where, ids)


def type_name(value):
    return f"{type(value).__module__}.{type(value).__qualname__}"


@functools.singledispatch
def same(a, b, where, ids):
    raise AssertionError(f"{where}: no rule compares a {type_name(a)}")


@same.register
def _(a: np.ndarray, b, where, ids):
    assert a.dtype == b.dtype and a.shape == b.shape, f"{where}: {a.dtype}{a.shape} against {b.dtype}{b.shape}"
    if a.dtype.names:  # field by field: the padding between fields holds no value
        for field in a.dtype.names:
            same(a[field], b[field], f"{where}[{field!r}]", ids)
    elif a.dtype.hasobject:
        for i, (x, y) in enumerate(zip(a.flat, b.flat)):
            assert_same(x, y, f"{where}.flat[{i}]", ids)
    else:  # bit for bit, but a NaN equals a NaN whatever its sign and payload
        bits_a, bits_b = (np.frombuffer(x.tobytes(), np.uint8).reshape(-1, a.dtype.itemsize) for x in (a, b))
        differ = (bits_a != bits_b).any(axis=1)
        if a.dtype.kind in "fc":
            differ &= ~(np.isnan(a) & np.isnan(b)).ravel()
        first = np.flatnonzero(differ)[:3]
        assert not first.size, (f"{where}: {differ.sum()} of {differ.size} values differ, first at {first.tolist()}: "
                                f"{a.reshape(-1)[first].tolist()} against {b.reshape(-1)[first].tolist()}")


@same.register(float)
@same.register(np.generic)
def _(a, b, where, ids):
    same(np.asarray(a), np.asarray(b), where, ids)


@same.register(int)  # bool too
@same.register(str)
@same.register(bytes)
@same.register(type(None))
def _(a, b, where, ids):
    assert a == b, f"{where}: {a!r} against {b!r}"


@same.register
def _(a: pd.DataFrame, b, where, ids):
    pd.testing.assert_frame_equal(a, b, check_exact=True, check_index_type=True, check_column_type=True, obj=where)


@same.register
def _(a: pd.Series, b, where, ids):
    pd.testing.assert_series_equal(a, b, check_exact=True, check_index_type=True, obj=where)


@same.register
def _(a: pd.Index, b, where, ids):
    pd.testing.assert_index_equal(a, b, exact=True, check_exact=True, obj=where)


@same.register
def _(a: dict, b, where, ids):
    assert list(a) == list(b), f"{where}: keys {list(a)} against {list(b)}"
    for key in a:
        assert_same(a[key], b[key], f"{where}[{key!r}]", ids)


@same.register(list)
@same.register(tuple)  # and named tuples, BiasParams among them
def _(a, b, where, ids):
    assert len(a) == len(b), f"{where}: {len(a)} items against {len(b)}"
    for i, (x, y) in enumerate(zip(a, b)):
        assert_same(x, y, f"{where}[{i}]", ids)


# Datasets and models by every attribute; an estimator's are its settings and what fitting
# learned, a fitted tree's its nodes.
@same.register(Dataset)
@same.register(Model)
@same.register(BaseEstimator)
def _(a, b, where, ids):
    assert list(vars(a)) == list(vars(b)), f"{where}: attributes {list(vars(a))} against {list(vars(b))}"
    for name, value in vars(a).items():
        assert_same(value, getattr(b, name), f"{where}.{name}", ids)


@same.register
def _(a: Tree, b, where, ids):
    assert_same(a.__getstate__(), b.__getstate__(), f"{where}.__getstate__()", ids)


@same.register
def _(a: uuid.UUID, b, where, ids):
    # drawn afresh by each run (a dataset's id, its history's): paired one to one
    assert ids.setdefault(("first", a), b) == b and ids.setdefault(("second", b), a) == a, \
        f"{where}: {a} is paired with another id elsewhere"


# functions and classes (a step's `descriptive_metric`, say) are the same objects
@same.register(types.FunctionType)
@same.register(types.BuiltinFunctionType)
@same.register(type)
@same.register(np.ufunc)
@same.register(type(np.mean))
@same.register(type(accuracy))
def _(a, b, where, ids):
    assert a is b, f"{where}: {a!r} against {b!r}"


# "3,1": OpenMP's nested form, whose first entry counts
@pytest.mark.parametrize("threads", ["8", "3,1"])
def test_stored_results_do_not_depend_on_the_thread_count(one_thread, threads):
    one, many = one_thread, run_road(threads)
    compared, ids = 0, {}
    for name, p, q in zip(one._fields, one[:5], many[:5]):
        store_p, store_q = p.store._db, q.store._db
        assert list(store_p) == list(store_q), name
        for key in store_p:
            assert_same(store_p[key], store_q[key], f"{name}.store.{key}", ids)
            compared += 1
    assert compared > 30
    assert one.identify.store.segment_data and one.repair.store.repaired_datasets


def fitted_tree(labels):
    x = np.arange(12.0).reshape(6, 2)
    model = Model(model_architecture=DecisionTreeClassifier(max_depth=2, random_state=4))
    model.fit(x, np.array(labels))
    return model


def small_dataset(name="part", y=(0, 1, 1)):
    x = np.arange(6.0).reshape(3, 2)
    return Dataset(x_train=x, y_train=np.array(y), protected_train=np.array([0, 1, 0]), x_valid=x.copy(),
                   y_valid=np.array(y), protected_valid=np.array([0, 1, 0]),
                   col={"features_col": np.array(["a", "b"], dtype=object), "cat_col": [], "cont_col": ["a", "b"]},
                   name=name)


def nan(bits):
    return np.array([bits], dtype=np.uint64).view(np.float64)


IDS = [uuid.uuid4() for _ in range(3)]

# The same value made twice, for each kind with a rule of its own.
ALIKE = {
    "model": lambda: (fitted_tree([0, 0, 0, 1, 1, 1]), fitted_tree([0, 0, 0, 1, 1, 1])),
    "dataset (fresh ids)": lambda: (small_dataset(), small_dataset()),
    "series": lambda: (pd.Series([1.0, np.nan], index=[3, 4]), pd.Series([1.0, np.nan], index=[3, 4])),
    "NaNs of other bits": lambda: (nan(0x7FF8000000000000), nan(0xFFF8000000000001)),
    "function": lambda: ({"metric": np.mean}, {"metric": np.mean}),
    "ids alike": lambda: ([IDS[0], IDS[0]], [IDS[1], IDS[1]]),
}

# Pairs that differ in one place.
DIFFERENT = {
    "model": lambda: (fitted_tree([0, 0, 0, 1, 1, 1]), fitted_tree([0, 0, 1, 1, 1, 1])),
    "dataset name": lambda: (small_dataset(), small_dataset(name="other")),
    "dataset labels": lambda: (small_dataset(), small_dataset(y=(0, 1, 0))),
    "series": lambda: (pd.Series([1.0, 2.0]), pd.Series([1.0, 2.0 + 1e-15])),
    "series index": lambda: (pd.Series([1.0, 2.0]), pd.Series([1.0, 2.0], index=[0, 2])),
    "signed zero": lambda: (np.array([0.0]), np.array([-0.0])),
    "scalar width": lambda: (np.float32(1), np.float64(1)),
    "function": lambda: ({"metric": np.mean}, {"metric": np.median}),
    "ids paired apart": lambda: ([IDS[0], IDS[0]], [IDS[1], IDS[2]]),
}


@pytest.mark.parametrize("make", ALIKE.values(), ids=list(ALIKE))
def test_assert_same_passes_values_alike(make):
    assert_same(*make(), "value")


@pytest.mark.parametrize("make", DIFFERENT.values(), ids=list(DIFFERENT))
def test_assert_same_fails_on_a_difference(make):
    with pytest.raises(AssertionError, match="value"):
        assert_same(*make(), "value")


def test_assert_same_fails_on_a_type_it_has_no_rule_for():
    with pytest.raises(AssertionError, match=r"value\[0\]\['x'\]: no rule compares a builtins\.object"):
        assert_same([{"x": object()}], [{"x": object()}], "value")
