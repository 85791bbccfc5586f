import copy
import pickle
import uuid

import numpy as np
import pytest

from vorn_core.dataset import Dataset

NOTICE = ("The training dataset has more than 15 features. "
          "We included only the first 15 features in the dataset")
NO_X_TRAIN = ("DatasetLoader class is attempting to make an" + " " * 17
              + "instance of Dataset class without x_train")
ARRAY_NAMES = ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid")


def make_arrays(n_cols=4, n_valid_cols=None, n_train=6, n_valid=3):
    n_valid_cols = n_cols if n_valid_cols is None else n_valid_cols
    return {
        "x_train": np.arange(n_train * n_cols, dtype=float).reshape(n_train, n_cols),
        "y_train": np.arange(n_train) % 2,
        "protected_train": (np.arange(n_train) + 1) % 2,
        "x_valid": -np.arange(n_valid * n_valid_cols, dtype=float).reshape(n_valid, n_valid_cols),
        "y_valid": np.arange(n_valid) % 2,
        "protected_valid": (np.arange(n_valid) + 1) % 2,
    }


def make_col(names, cat=(), cont=()):
    return {"features_col": np.asarray(names, dtype=str), "cat_col": list(cat), "cont_col": list(cont)}


@pytest.fixture
def arrays():
    return make_arrays()


@pytest.fixture
def col():
    return make_col(["a", "b", "c", "d"], cat=["a", "label"], cont=["b", "c", "d"])


@pytest.fixture
def dataset(arrays, col):
    return Dataset(**arrays, col=col, name="base")


def test_stores_arguments(arrays, col):
    nn = [object() for _ in range(4)]
    ds = Dataset(*arrays.values(), col, *nn, [], "first")
    for name in ARRAY_NAMES:
        assert getattr(ds, name) is arrays[name]
    assert ds.col is col
    assert (ds.distances_train, ds.indices_train, ds.distances_valid, ds.indices_valid) == tuple(nn)
    assert ds.name == "first"
    assert isinstance(ds.id, uuid.UUID) and ds.id.version == 4


def test_defaults_leave_nearest_neighbours_and_name_unset():
    ds = Dataset(**make_arrays(), col=make_col(["a", "b", "c", "d"]))
    assert ds.name is None
    assert ds.distances_train is ds.indices_train is ds.distances_valid is ds.indices_valid is None


# --- read-only arrays -------------------------------------------------------

@pytest.mark.parametrize("name", ARRAY_NAMES)
def test_data_arrays_refuse_writes(dataset, arrays, name):
    with pytest.raises(ValueError, match="read-only"):
        getattr(dataset, name)[0] = 1
    # The caller's own array object is the one that was frozen.
    with pytest.raises(ValueError, match="read-only"):
        arrays[name][0] = 1


@pytest.mark.parametrize("clone", [copy.deepcopy, lambda d: pickle.loads(pickle.dumps(d))], ids=["deepcopy", "pickle"])
def test_copies_keep_their_arrays_read_only(dataset, clone):
    twin = clone(dataset)
    for name in ARRAY_NAMES:
        array = getattr(twin, name)
        assert array is not getattr(dataset, name) and not array.flags.writeable, name
        np.testing.assert_array_equal(array, getattr(dataset, name))
    assert twin.id == dataset.id and twin.checksum == dataset.checksum and twin.name == "base"


@pytest.mark.parametrize("state", [None, ("x",), [("name", 1)]])
def test_setstate_refuses_a_state_that_is_not_a_dict(dataset, state):
    with pytest.raises(TypeError, match="Dataset state must be a dict"):
        dataset.__setstate__(state)


def test_column_views_refuse_writes(dataset):
    train_column, valid_column = dataset.get_dataset_column("b")
    for view in (train_column, valid_column):
        with pytest.raises(ValueError, match="read-only"):
            view[0] = 1.0


# --- feature cap ----------------------------------------------------------

def test_fifteen_columns_are_kept_without_notice(capsys):
    names = [f"f{i}" for i in range(15)]
    col = make_col(names, cat=["f1", "label"], cont=["f0"])
    features, cat, cont = col["features_col"], col["cat_col"], col["cont_col"]
    arrays = make_arrays(n_cols=15)
    ds = Dataset(**arrays, col=col)
    assert ds.x_train is arrays["x_train"] and ds.x_valid is arrays["x_valid"]
    # Outside a cap the lists stay exactly as given, non-features included.
    assert col["features_col"] is features and col["cat_col"] is cat and col["cont_col"] is cont
    assert capsys.readouterr().out == ""


def test_sixteen_columns_are_capped_in_place(capsys):
    names = [f"f{i}" for i in range(16)]
    # f15 is the 16th feature, "label" was never a feature: both must go.
    col = make_col(names, cat=["f3", "f15", "label", "f1"], cont=["f14", "f15", "f0"])
    arrays = make_arrays(n_cols=16)
    full_train, full_valid = arrays["x_train"], arrays["x_valid"]
    ds = Dataset(**arrays, col=col)

    assert ds.x_train.shape == (6, 15) and ds.x_valid.shape == (3, 15)
    np.testing.assert_array_equal(ds.x_train, full_train[:, :15])
    np.testing.assert_array_equal(ds.x_valid, full_valid[:, :15])
    assert np.shares_memory(ds.x_train, full_train) and np.shares_memory(ds.x_valid, full_valid)

    assert ds.col is col
    assert list(col["features_col"]) == names[:15]
    assert list(col["cat_col"]) == ["f3", "f1"]
    assert list(col["cont_col"]) == ["f14", "f0"]
    assert ds.get_dataset_column_names() is col["features_col"]

    out = capsys.readouterr().out
    assert out == NOTICE + "\n"


def test_cap_freezes_only_the_views():
    arrays = make_arrays(n_cols=16)
    ds = Dataset(**arrays, col=make_col([f"f{i}" for i in range(16)]))
    assert not ds.x_train.flags.writeable and not ds.x_valid.flags.writeable
    arrays["x_train"][0, 0] = 99.0
    arrays["x_valid"][0, 0] = 99.0
    with pytest.raises(ValueError, match="read-only"):
        arrays["y_train"][0] = 1


def test_cap_tests_only_x_train_width():
    # A narrower x_valid is accepted and keeps its width.
    arrays = make_arrays(n_cols=16, n_valid_cols=10)
    ds = Dataset(**arrays, col=make_col([f"f{i}" for i in range(16)]))
    assert ds.x_train.shape[1] == 15
    assert ds.x_valid.shape == (3, 10)


def test_notice_once_per_capped_construction(capsys):
    for _ in range(2):
        Dataset(**make_arrays(n_cols=20), col=make_col([f"f{i}" for i in range(20)]))
    assert capsys.readouterr().out == (NOTICE + "\n") * 2


# --- checksum and identity --------------------------------------------------

def test_checksum_hashes_the_raw_bytes_of_each_array(dataset):
    assert list(dataset.checksum) == list(ARRAY_NAMES)
    for name in ARRAY_NAMES:
        assert dataset.checksum[name] == hash(getattr(dataset, name).tobytes())


def test_checksum_of_capped_dataset_hashes_the_views():
    ds = Dataset(**make_arrays(n_cols=16), col=make_col([f"f{i}" for i in range(16)]))
    assert ds.checksum["x_train"] == hash(ds.x_train.tobytes())
    assert ds.checksum["x_valid"] == hash(ds.x_valid.tobytes())


def test_same_bytes_same_checksum_but_new_identity():
    first = Dataset(**make_arrays(), col=make_col(["a", "b", "c", "d"]))
    second = Dataset(**make_arrays(), col=make_col(["a", "b", "c", "d"]))
    assert first.checksum == second.checksum
    assert first.id != second.id
    assert first != second
    assert first == first


# --- history --------------------------------------------------------------

def test_default_history_is_not_shared():
    first = Dataset(**make_arrays(), col=make_col(["a", "b", "c", "d"]), name="one")
    second = Dataset(**make_arrays(), col=make_col(["a", "b", "c", "d"]), name="two")
    assert len(first.history) == 1 and len(second.history) == 1
    assert first.history is not second.history
    entry = first.history[0]
    assert isinstance(entry, tuple) and len(entry) == 3
    assert tuple(entry) == (first.id, "one", first.checksum)
    assert entry[2] is first.checksum


def test_derived_dataset_extends_a_copy_of_the_parent_history(dataset):
    parent_history = dataset.history
    parent_entries = list(parent_history)
    child = Dataset(
        dataset.x_train, dataset.y_train, dataset.protected_train,
        dataset.x_valid, dataset.y_valid, dataset.protected_valid,
        dataset.col, history=dataset.history, name="child",
    )
    assert dataset.history is parent_history and len(parent_history) == 1
    assert child.history is not parent_history
    assert len(child.history) == 2
    assert child.history[0] is parent_entries[0]
    assert tuple(child.history[-1]) == (child.id, "child", child.checksum)
    assert child.history[-1][2] is child.checksum
    grandchild = Dataset(**make_arrays(), col=dataset.col, history=child.history)
    assert [e[0] for e in grandchild.history] == [dataset.id, child.id, grandchild.id]
    assert len(child.history) == 2


# --- getters --------------------------------------------------------------

@pytest.mark.parametrize(
    "getter, attribute",
    [
        ("get_dataset_x_train", "x_train"),
        ("get_dataset_y_train", "y_train"),
        ("get_dataset_protected_train", "protected_train"),
        ("get_dataset_x_valid", "x_valid"),
        ("get_dataset_y_valid", "y_valid"),
        ("get_dataset_protected_valid", "protected_valid"),
        ("get_dataset_history", "history"),
        ("get_dataset_id", "id"),
        ("get_dataset_checksum", "checksum"),
    ],
)
def test_getters_return_the_stored_object(dataset, getter, attribute):
    assert getattr(dataset, getter)() is getattr(dataset, attribute)


@pytest.mark.parametrize(
    "getter, key",
    [
        ("get_dataset_column_names", "features_col"),
        ("get_dataset_cat_col", "cat_col"),
        ("get_dataset_cont_col", "cont_col"),
    ],
)
def test_column_list_getters_return_the_col_entries(dataset, col, getter, key):
    assert getattr(dataset, getter)() is col[key]


def test_get_dataset_column_takes_first_of_duplicate_names():
    arrays = make_arrays()
    ds = Dataset(**arrays, col=make_col(["a", "b", "a", "c"]))
    train_column, valid_column = ds.get_dataset_column("a")
    np.testing.assert_array_equal(train_column, arrays["x_train"][:, 0])
    np.testing.assert_array_equal(valid_column, arrays["x_valid"][:, 0])
    train_column, valid_column = ds.get_dataset_column("c")
    np.testing.assert_array_equal(train_column, arrays["x_train"][:, 3])
    np.testing.assert_array_equal(valid_column, arrays["x_valid"][:, 3])


def test_get_dataset_column_unknown_name_raises(dataset):
    with pytest.raises(IndexError):
        dataset.get_dataset_column("zzz")


# --- failures -------------------------------------------------------------

def test_missing_x_train_raises_before_touching_anything(capsys):
    arrays = make_arrays(n_cols=16)
    del arrays["x_train"]
    col = make_col([f"f{i}" for i in range(16)], cat=["f15"])
    features = col["features_col"]
    with pytest.raises(ValueError) as excinfo:
        Dataset(**arrays, col=col)
    assert str(excinfo.value) == NO_X_TRAIN
    assert col["features_col"] is features and col["cat_col"] == ["f15"]
    assert all(a.flags.writeable for a in arrays.values())
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "change, error",
    [
        pytest.param({"x_train": np.arange(6.0)}, IndexError, id="one-dimensional-x_train"),
        pytest.param({"y_valid": None}, AttributeError, id="missing-y_valid"),
        pytest.param({"protected_train": [0, 1, 0, 1, 0, 1]}, AttributeError, id="list-not-array"),
        pytest.param({"history": None}, AttributeError, id="history-none"),
    ],
)
def test_invalid_arguments_raise(change, error):
    kwargs = dict(make_arrays(), col=make_col(["a", "b", "c", "d"]))
    kwargs.update(change)
    with pytest.raises(error):
        Dataset(**kwargs)


@pytest.mark.parametrize(
    "array",
    [
        pytest.param(np.asfortranarray(np.arange(12.0).reshape(3, 4)), id="fortran-order"),
        pytest.param(np.arange(24).reshape(4, 6)[:, ::2], id="strided-view"),
        pytest.param(np.arange(10)[::-1], id="reversed"),
        pytest.param(np.array(["a", "bb", "ccc"]), id="text"),
        pytest.param(np.array([1, "x", None], dtype=object), id="object"),
        pytest.param(np.array(["2020-01-01", "2021-06-30"], dtype="datetime64[ns]"), id="datetime"),
        pytest.param(np.empty((0, 3)), id="empty"),
    ],
)
def test_checksum_is_the_hash_of_the_row_major_bytes(array):
    x = np.arange(8.0).reshape(2, 4)
    ds = Dataset(x, array, x[:, 0].copy(), x.copy(), x[:, 1].copy(), x[:, 2].copy(),
                 col=make_col(["a", "b", "c", "d"]))
    assert ds.checksum["y_train"] == hash(array.tobytes())
