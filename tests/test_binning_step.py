"""BinningStep and make_binned_dataset: bins and thresholds as numpy's quantile
and digitize give them."""
import logging
import warnings

import numpy as np
import pytest

from vorn_core.dataset import Dataset
from vorn_core.pipelines.steps import BinningStep, make_binned_dataset

DEFAULT_LEVELS = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]


def dataset_of(x_train, x_valid, features, cont, history=()):
    n, k = len(x_train), len(x_valid)
    return Dataset(
        x_train=x_train, y_train=np.zeros(n, dtype=int), protected_train=np.ones(n, dtype=int),
        x_valid=x_valid, y_valid=np.zeros(k, dtype=int), protected_valid=np.ones(k, dtype=int),
        col={"features_col": np.array(features), "cat_col": [], "cont_col": cont},
        history=list(history), name="source",
    )


def column_dataset(train, valid, cont=True):
    return dataset_of(np.asarray(train).reshape(-1, 1), np.asarray(valid).reshape(-1, 1), ["v"],
                      ["v"] if cont else [])


def reference(dataset, levels):
    """The binning written out with numpy, as the step defines it."""
    xtb, xvb = np.empty(dataset.x_train.shape), np.empty(dataset.x_valid.shape)
    thresholds = {}
    for i, name in enumerate(dataset.col["features_col"]):
        if name not in dataset.col["cont_col"]:
            xtb[:, i] = dataset.x_train[:, i]
            xvb[:, i] = dataset.x_valid[:, i]
        else:
            c = dataset.x_train[:, i]
            thresholds[name] = np.quantile(c, levels, axis=0)
            xtb[:, i] = np.digitize(c, thresholds[name], right=True)
            xvb[:, i] = np.digitize(dataset.x_valid[:, i], thresholds[name], right=True)
    return xtb, xvb, thresholds


def outcome(fn):
    """Result or (exception type, text), with the warnings raised on the way."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = fn()
        except Exception as e:  # noqa: BLE001 - the exception is the outcome
            result = (type(e), str(e))
    return result, sorted((w.category.__name__, str(w.message)) for w in caught)


def run_step(run_on, log, dataset, levels=None):
    pipeline = run_on(dataset=dataset)
    step = BinningStep() if levels is None else BinningStep(levels)
    step.execute(log, pipeline)
    return pipeline.store


def assert_same_binning(store, expected):
    xtb, xvb, thresholds = expected
    binned = store.binned_dataset
    assert binned.x_train.dtype == np.float64 and binned.x_valid.dtype == np.float64
    np.testing.assert_array_equal(binned.x_train, xtb)
    np.testing.assert_array_equal(binned.x_valid, xvb)
    got = store.feature_thresholds
    assert list(got) == list(thresholds)
    for name, t in thresholds.items():
        assert got[name].dtype == t.dtype and got[name].shape == t.shape
        assert got[name].tobytes() == t.tobytes(), name  # bit for bit, signed zeros included


# ---------------------------------------------------------------- the documented cases

def test_eleven_evenly_spaced_values_fill_one_bin_each(run_on, log):
    store = run_step(run_on, log, column_dataset(np.arange(0, 101, 10), [-5, 95, 100, 1000]))
    np.testing.assert_array_equal(store.feature_thresholds["v"], np.arange(0, 91, 10))
    np.testing.assert_array_equal(store.binned_dataset.x_train[:, 0], np.arange(11))
    # below the training minimum: bin 0; above the 90 % quantile: bin 10
    np.testing.assert_array_equal(store.binned_dataset.x_valid[:, 0], [0, 10, 10, 10])


def test_one_to_ten_leaves_bin_one_empty(run_on, log):
    store = run_step(run_on, log, column_dataset(np.arange(1, 11), [1]))
    np.testing.assert_allclose(store.feature_thresholds["v"], [1, 1.9, 2.8, 3.7, 4.6, 5.5, 6.4, 7.3, 8.2, 9.1])
    np.testing.assert_array_equal(store.binned_dataset.x_train[:, 0], [0, 2, 3, 4, 5, 6, 7, 8, 9, 10])


def test_constant_column(run_on, log):
    store = run_step(run_on, log, column_dataset(np.full(6, 7.0), [6.0, 7.0, 7.5]))
    np.testing.assert_array_equal(store.feature_thresholds["v"], np.full(10, 7.0))
    np.testing.assert_array_equal(store.binned_dataset.x_train[:, 0], np.zeros(6))
    np.testing.assert_array_equal(store.binned_dataset.x_valid[:, 0], [0, 0, 10])


def test_mixed_columns_and_the_binned_dataset(run_on, log, dataset):
    store = run_step(run_on, log, dataset)
    assert_same_binning(store, reference(dataset, DEFAULT_LEVELS))
    binned = store.binned_dataset
    np.testing.assert_array_equal(binned.x_train[:, 1], dataset.x_train[:, 1])  # the categorical column copied
    assert binned.y_train is dataset.y_train and binned.protected_valid is dataset.protected_valid
    assert binned.col is dataset.col
    assert binned.name is None
    assert binned.history[:-1] == dataset.history and len(dataset.history) == 1
    assert binned.history[-1][0] == binned.id != dataset.id
    assert not binned.x_train.flags.writeable


def test_two_executions_give_two_datasets(run_on, log, dataset):
    pipeline = run_on(dataset=dataset)
    step = BinningStep()
    step.execute(log, pipeline)
    first = pipeline.store.binned_dataset
    step.execute(log, pipeline)
    assert pipeline.store.binned_dataset is not first and pipeline.store.binned_dataset.id != first.id


def test_no_continuous_columns_is_a_notice_and_nothing_else(run_on, log, caplog, make_dataset):
    pipeline = run_on(dataset=make_dataset(cont_col=None), binned_dataset="earlier")
    with caplog.at_level(logging.INFO, logger=log.name):
        BinningStep().execute(log, pipeline)
    assert len(caplog.records) == 1 and caplog.records[0].levelno == logging.INFO
    assert pipeline.store.binned_dataset == "earlier"
    with pytest.raises(AttributeError):
        pipeline.store.feature_thresholds


@pytest.mark.parametrize("cont", [[], ["sex", "class"]])
def test_no_continuous_feature_gives_float_copies(run_on, log, cont):
    data = dataset_of(np.array([[1, 2], [3, 4]]), np.array([[5, 6]]), ["a", "b"], cont)
    store = run_step(run_on, log, data)
    assert store.feature_thresholds == {}
    assert store.binned_dataset.x_train.dtype == np.float64
    np.testing.assert_array_equal(store.binned_dataset.x_train, data.x_train)


@pytest.mark.parametrize(
    "data, levels, message",
    [
        (column_dataset([1.0, 2.0, 3.0], [1.0]), [0.5, 1.5], "Quantiles must be in the range"),
        (dataset_of(np.array([["1.5", "x"]]), np.array([["2", "y"]]), ["a", "b"], []),
         DEFAULT_LEVELS, "could not convert string to float"),
    ],
)
def test_failure_keeps_the_earlier_outputs(data, levels, message, run_on, log):
    pipeline = run_on(dataset=data, binned_dataset="earlier", feature_thresholds="earlier")
    with pytest.raises(ValueError, match=message):
        BinningStep(levels).execute(log, pipeline)
    assert pipeline.store.binned_dataset == pipeline.store.feature_thresholds == "earlier"


@pytest.mark.parametrize("features", [["a"], ["a", "b", "c"]], ids=["fewer names", "more names"])
def test_feature_names_must_match_the_columns(features, run_on, log):
    x = np.arange(8.0).reshape(4, 2)
    data = dataset_of(x, x.copy(), features, features)
    pipeline = run_on(dataset=data)
    with pytest.raises(ValueError, match=f"'features_col' names {len(features)} columns but the feature arrays "
                                         "have 2 \\(x_train\\) and 2 \\(x_valid\\)"):
        BinningStep().execute(log, pipeline)
    assert not hasattr(pipeline.store, "binned_dataset")


def test_make_binned_dataset_reads_only_the_parents_history():
    class Parent:
        history = []

    x = np.zeros((1, 1))
    made = make_binned_dataset(Parent(), x, np.zeros(1), np.zeros(1), x.copy(), np.zeros(1), np.zeros(1),
                               {"features_col": np.array(["v"]), "cat_col": [], "cont_col": ["v"]}, "binned")
    assert made.name == "binned" and len(made.history) == 1 and Parent.history == []


# ---------------------------------------------------------------- identical to numpy, whatever the input

rng = np.random.default_rng(7)


def _cases():
    n = 257
    normal = rng.normal(0, 1000, (n, 3))
    yield "float64", normal, rng.normal(0, 1000, (50, 3)), None
    yield "float32", normal.astype(np.float32), normal[:40].astype(np.float32), None
    yield "int64 ties", rng.integers(-5, 5, (n, 2)), rng.integers(-7, 7, (30, 2)), None
    yield "int8 wrapping difference", np.array([[-128], [127], [0], [5]], dtype=np.int8), np.array(
        [[-100], [100]], dtype=np.int8), None
    yield "uint16", rng.integers(0, 60000, (n, 2)).astype(np.uint16), np.array([[0, 1], [65535, 3]],
                                                                                dtype=np.uint16), None
    yield "int64 beyond 2**53", np.array([[2**62], [-(2**62)], [2**53 + 1], [3]], dtype=np.int64), np.array(
        [[2**53], [2**62 - 1]], dtype=np.int64), None
    yield "uint64", np.array([[2**64 - 1], [0], [2**63]], dtype=np.uint64), np.array([[2**63 - 1]],
                                                                                      dtype=np.uint64), None
    yield "fortran order", np.asfortranarray(normal), np.asfortranarray(normal[:9]), None
    yield "strided view", normal[::2], normal[1:20:3], None
    yield "nan in validation", normal, np.array([[np.nan, 1, -np.inf], [np.inf, 0, 2]]), None
    yield "nan in training", np.array([[1.0], [np.nan], [2.0]]), np.array([[1.0]]), None
    yield "infinite in training", np.array([[1.0], [np.inf], [2.0], [3.0]]), np.array([[1.0]]), None
    yield "overflowing difference", np.array([[-1e308], [1e308]]), np.array([[1.0]]), [0.2, 0.3]
    yield "overflowing float32 difference", np.array([[-3e38], [3e38]], dtype=np.float32), np.array(
        [[1.0]], dtype=np.float32), [0.2, 0.3]
    yield "signed zeros", np.array([[-0.0], [0.0], [0.0], [-0.0], [1.0]]), np.array([[0.0], [-0.0]]), None
    yield "negative zeros only", np.array([[-0.0], [-0.0], [2.0]]), np.array([[0.0]]), None
    yield "single row", np.array([[3.5]]), np.array([[3.5], [4.0]]), None
    yield "empty validation", normal, normal[:0], None
    yield "empty training", normal[:0], normal[:3], None
    yield "integral levels", rng.integers(0, 100, (n, 2)), rng.integers(-10, 110, (20, 2)), [0, 1]
    yield "integral levels on floats", normal, normal[:5], [1, 0, 1]
    yield "boolean levels", normal, normal[:5], np.array([False, True])
    yield "descending levels", normal, normal[:5], [0.9, 0.5, 0.1]
    yield "unsorted levels", normal, normal[:5], [0.1, 0.9, 0.5]
    yield "level above one", normal, normal[:5], [0.5, 1.5]
    yield "negative level", normal, normal[:5], [-0.1, 0.5]
    yield "no levels", normal, normal[:5], []
    yield "float32 levels", normal, normal[:5], np.array([0.1, 0.7], dtype=np.float32)
    yield "one level", normal, normal[:5], [0.25]
    yield "level one", normal, normal[:5], [0.0, 1.0]
    yield "many levels", normal, normal, list(np.linspace(0, 1, 101))
    # level arrays that are views: read through their strides, never as contiguous memory
    yield "strided level array", normal, normal[:5], np.linspace(0, 1, 21)[::2]
    yield "reversed level array", normal, normal[:5], np.linspace(0, 1, 11)[::-1]
    yield "reversed integral level array", normal, normal[:5], np.array([0, 1])[::-1]
    yield "broadcast level array", normal, normal[:5], np.broadcast_to(np.array(0.5), (64,))
    yield "offset level array", normal, normal[:5], np.linspace(0, 1, 101)[50:]
    yield "boolean column", rng.integers(0, 2, (n, 1)).astype(bool), np.array([[True]]), None
    yield "boolean column integral levels", rng.integers(0, 2, (n, 1)).astype(bool), np.array([[True]]), [0, 1]
    yield "object column", np.array([[1], [2.5], [3]], dtype=object), np.array([[2]], dtype=object), None
    yield "string column", np.array([["1.5"], ["2"], ["0.5"]]), np.array([["1"]]), None
    # large columns: order statistics through sample intervals
    big = 70_001
    yield "large normal", rng.normal(0, 1, (big, 2)), rng.normal(0, 1, (1000, 2)), None
    yield "large sorted", np.sort(rng.normal(0, 1, (big, 1)), axis=0), rng.normal(0, 1, (100, 1)), None
    yield "large descending int", np.arange(big, 0, -1).reshape(-1, 1), np.array([[5], [big]]), None
    yield "large ties", rng.integers(0, 4, (big, 2)).astype(np.float64), np.array([[0.0, 3.5]]), None
    yield "large int64", rng.integers(-10**12, 10**12, (big, 1)), rng.integers(-10**12, 10**12, (50, 1)), None
    yield "large uint8", rng.integers(0, 256, (big, 1)).astype(np.uint8), np.array([[7]], dtype=np.uint8), None
    yield "large float32", rng.lognormal(0, 2, (big, 1)).astype(np.float32), np.array([[1.0]], dtype=np.float32), None
    misleading = rng.normal(0, 1, (big, 1))
    misleading[:: big // 32768] = 1e6  # every sampled row is an outlier
    yield "large misleading sample", misleading, rng.normal(0, 1, (20, 1)), None
    zeros = rng.normal(0, 1, (big, 1)).round(0)
    zeros[zeros == 0] = -0.0
    zeros[::7] = 0.0
    yield "large signed zeros", zeros, np.array([[0.0]]), None
    yield "large many levels", rng.normal(0, 1, (big, 1)), rng.normal(0, 1, (30, 1)), list(np.linspace(0, 1, 101))
    yield "large integral levels", rng.normal(0, 1, (big, 1)), rng.normal(0, 1, (30, 1)), [0, 1]
    yield "large with nan", np.append(rng.normal(0, 1, big - 1), np.nan).reshape(-1, 1), np.array([[0.0]]), None
    yield "big-endian", normal.astype(">f8"), normal[:7].astype(">f8"), None
    yield "float16", normal.astype(np.float16), normal[:7].astype(np.float16), None


CASES = list(_cases())


@pytest.mark.parametrize("name, x_train, x_valid, levels", CASES, ids=[c[0] for c in CASES])
def test_matches_numpy(name, x_train, x_valid, levels, run_on, log):
    features = [f"f{i}" for i in range(x_train.shape[1])]
    data = dataset_of(x_train, x_valid, features, features)
    lv = DEFAULT_LEVELS if levels is None else levels
    want, want_warnings = outcome(lambda: reference(data, lv))
    pipeline = run_on(dataset=data)
    got, got_warnings = outcome(lambda: BinningStep(lv).execute(log, pipeline))
    assert got_warnings == want_warnings
    if isinstance(want, tuple) and len(want) == 2 and isinstance(want[0], type):
        assert got == want
    else:
        assert got is None, got
        assert_same_binning(pipeline.store, want)


def test_plain_numeric_columns_skip_numpy_and_the_rest_use_it(run_on, log, monkeypatch):
    calls = []
    quantile = np.quantile
    monkeypatch.setattr(np, "quantile", lambda c, *a, **k: calls.append(c.dtype) or quantile(c, *a, **k))
    x_train = np.column_stack([np.arange(20.0), np.arange(20.0)])
    x_train[3, 1] = np.nan  # numpy's own NaN handling: the second column goes to numpy
    data = dataset_of(x_train, x_train[:5].copy(), ["a", "b"], ["a", "b"])
    want = reference(data, DEFAULT_LEVELS)
    calls.clear()
    store = run_step(run_on, log, data)
    assert calls == [np.dtype(np.float64)]
    assert_same_binning(store, want)


def test_reads_np_from_the_steps_module_when_it_runs(run_on, log, monkeypatch):
    import types
    import vorn_core.pipelines.steps as steps

    calls = []
    fake = types.SimpleNamespace(**{name: getattr(np, name) for name in dir(np) if not name.startswith("__")})
    fake.empty = lambda *a, **k: calls.append("empty") or np.empty(*a, **k)
    monkeypatch.setattr(steps, "np", fake)
    x_train = np.arange(40.0).reshape(20, 2)
    run_step(run_on, log, dataset_of(x_train, x_train[:5].copy(), ["a", "b"], ["a", "b"]))
    assert calls == ["empty", "empty"]


class Refusing(list):
    """Continuous names whose membership test fails for one name."""

    def __contains__(self, name):
        if name == "b":
            raise KeyError("no membership for b")
        return super().__contains__(name)


@pytest.mark.parametrize("levels", [[0.5, 1.5], DEFAULT_LEVELS], ids=["first column fails", "first column bins"])
def test_errors_are_raised_in_column_order(levels, run_on, log):
    x = np.arange(8.0).reshape(4, 2)
    data = dataset_of(x, x.copy(), ["a", "b"], Refusing(["a"]))
    want, _ = outcome(lambda: reference(data, levels))
    got, _ = outcome(lambda: BinningStep(levels).execute(log, run_on(dataset=data)))
    assert isinstance(want[0], type) and got == want
