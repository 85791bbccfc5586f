import importlib.resources
import os
import pathlib
import pickle
import uuid

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from vorn_core.biasparams import BiasParams
from vorn_core.dataset_loader import dataset_loader_from_pandas
from vorn_core.transforms import EncodeLabels
from vorn_core.utils import (
    flag_biased_groups,
    guess_cont_cat_col,
    load_obj,
    load_sample,
    save_obj,
    split_dataset,
)


def as_sets(result):
    cat, cont = result
    return set(cat), set(cont)


# --- guess_cont_cat_col ------------------------------------------------------

@pytest.mark.parametrize(
    "dtype, categorical",
    [
        ("object", True),
        ("bool", True),
        ("int8", True),
        ("uint8", True),
        ("uint64", True),
        ("category", True),
        ("datetime64[ns]", True),
        ("int16", False),
        ("int32", False),
        ("int64", False),
        ("float16", False),
        ("float32", False),
        ("float64", False),
    ],
)
def test_frame_columns_are_typed_by_dtype(dtype, categorical):
    values = pd.Series(np.arange(20))
    if dtype == "bool":
        values = values % 2 == 0
    elif dtype.startswith("datetime"):
        values = pd.Series(pd.date_range("2020-01-01", periods=20))
    frame = pd.DataFrame({"c": values.astype(dtype), "f": np.linspace(0, 1, 20)})
    cat, cont = as_sets(guess_cont_cat_col(data=frame, names_col=["c", "f"]))
    assert cat == ({"c"} if categorical else set())
    assert cont == ({"f"} if categorical else {"c", "f"})


@pytest.mark.parametrize("rows, categorical", [(1000, False), (1001, True)])
def test_constant_numeric_column_is_categorical_only_below_the_ratio(rows, categorical):
    frame = pd.DataFrame({"k": np.full(rows, 7, dtype=np.int64), "f": np.arange(rows, dtype=float)})
    cat, cont = as_sets(guess_cont_cat_col(frame, ["k", "f"]))
    assert cat == ({"k"} if categorical else set())
    assert cont == ({"f"} if categorical else {"k", "f"})


def test_column_passing_both_tests_is_listed_once():
    frame = pd.DataFrame({"s": ["x"] * 1001, "f": np.arange(1001, dtype=float)})
    cat, cont = guess_cont_cat_col(frame, np.array(["s", "f"]))
    assert list(cat) == ["s"]
    assert list(cont) == ["f"]


def test_result_is_a_pair_of_string_arrays():
    frame = pd.DataFrame({"f": [1.0, 2.0]})
    result = guess_cont_cat_col(frame, ["f"])
    assert isinstance(result, tuple) and len(result) == 2
    cat, cont = result
    for array in (cat, cont):
        assert isinstance(array, np.ndarray) and array.dtype.kind == "U"
    assert cat.shape == (0,) and list(cont) == ["f"]


def test_integer_labels_come_back_as_strings_in_one_list_each():
    frame = pd.DataFrame({0: [1.0, 2.0, 3.0], 1: ["a", "b", "c"], 2: [4, 5, 6]})
    cat, cont = guess_cont_cat_col(frame, frame.columns.values)
    assert set(cat) == {"1"}
    assert set(cont) == {"0", "2"}


@pytest.mark.parametrize(
    "array, names, cat, cont",
    [
        pytest.param(np.random.default_rng(1).random((500, 3)), ["a", "b", "c"],
                     set(), {"a", "b", "c"}, id="float-array"),
        pytest.param(np.array([["x", 1], ["y", 2]], dtype=object), ["a", "b"],
                     {"a", "b"}, set(), id="object-array"),
        pytest.param(np.array([["x", "y"], ["z", "w"]]), ["a", "b"],
                     {"a", "b"}, set(), id="text-array"),
        pytest.param(np.column_stack([np.arange(2000.0), np.zeros(2000)]), ["a", "b"],
                     {"b"}, {"a"}, id="array-ratio-test"),
    ],
)
def test_arrays_are_typed_by_element_type_and_ratio(array, names, cat, cont):
    assert as_sets(guess_cont_cat_col(array, np.array(names))) == (cat, cont)


@pytest.mark.parametrize("data", [None, [[1, 2, 3]]], ids=["none", "list"])
def test_other_data_has_no_categorical_column_and_names_are_deduplicated(data):
    cat, cont = guess_cont_cat_col(data=data, names_col=["a", "b", "a"])
    assert len(cat) == 0
    assert sorted(cont) == ["a", "b"]


def test_arguments_are_left_unchanged():
    frame = pd.DataFrame({"s": ["x", "y"], "f": [1.0, 2.0]})
    before = frame.copy()
    names = ["s", "f"]
    guess_cont_cat_col(frame, names)
    pd.testing.assert_frame_equal(frame, before)
    assert names == ["s", "f"]


@pytest.mark.parametrize(
    "data, names, error",
    [
        pytest.param(pd.DataFrame({"a": pd.Series([], dtype=float)}), ["a"], ZeroDivisionError,
                     id="frame-without-rows"),
        pytest.param(np.empty((0, 2)), np.array(["a", "b"]), ZeroDivisionError,
                     id="array-without-rows"),
        pytest.param(pd.DataFrame({"a": [1.0]}), None, TypeError, id="names-none"),
        pytest.param(np.arange(5.0), np.array(["a"]), IndexError, id="one-dimensional-array"),
    ],
)
def test_guess_errors(data, names, error):
    with pytest.raises(error):
        guess_cont_cat_col(data, names)


def test_repeated_frame_labels_are_named_in_a_note():
    frame = pd.DataFrame([[1.0, "a", 2.0, "b", 3.0]], columns=["x", "s", "x", "s", "y"])
    with pytest.raises(AttributeError) as info:
        guess_cont_cat_col(frame, list(frame.columns))
    assert info.value.__notes__ == [
        "the column names 'x', 's' are repeated in the table: each column needs a name of its own "
        "(data.loc[:, ~data.columns.duplicated()] keeps the first column of each name)"]


# --- split_dataset -----------------------------------------------------------------

def test_split_matches_the_seeded_scikit_learn_split():
    train, valid, test = split_dataset(pd.DataFrame({"a": range(100)}), (0.6, 0.2, 0.2), 2)
    remainder, expected_test = train_test_split(range(0, 100), test_size=0.2, random_state=2)
    expected_train, expected_valid = train_test_split(
        remainder, test_size=0.2 / (1 - 0.2), random_state=2)
    assert (train, valid, test) == (tuple(expected_train), tuple(expected_valid), tuple(expected_test))
    assert (len(train), len(valid), len(test)) == (60, 20, 20)
    assert sorted(train + valid + test) == list(range(100))
    assert all(isinstance(part, tuple) for part in (train, valid, test))
    assert all(isinstance(i, (int, np.integer)) for i in train + valid + test)


def test_split_is_reproducible_and_ignores_the_train_ratio():
    first = split_dataset(np.zeros((100, 2)), [0.6, 0.2, 0.2], 2)
    assert split_dataset(np.zeros((100, 2)), [0.6, 0.2, 0.2], 2) == first
    assert split_dataset(list(range(100)), [0.5, 0.2, 0.2], 2) == first
    assert split_dataset(list(range(100)), [0.6, 0.2, 0.2], 3) != first


@pytest.mark.parametrize("zero", [0, 0.0, False], ids=["int", "float", "false"])
def test_zero_test_ratio_gives_an_empty_test_part(zero):
    train, valid, test = split_dataset(list("abcdefghij"), (0.7, 0.3, zero), 4)
    assert test == ()
    expected_train, expected_valid = train_test_split(range(0, 10), test_size=0.3, random_state=4)
    assert (train, valid) == (tuple(expected_train), tuple(expected_valid))
    assert sorted(train + valid) == list(range(10))


@pytest.mark.parametrize(
    "df, splits, error",
    [
        pytest.param(range(10), (0.6, 0.2), IndexError, id="two-ratios"),
        pytest.param(range(2), (0.6, 0.2, 0.2), ValueError, id="too-few-rows"),
        pytest.param(range(10), (0.6, 0.2, 1.5), ValueError, id="ratio-out-of-range"),
        pytest.param(range(10), (0.0, 0.2, 1), ZeroDivisionError, id="integer-test-ratio-one"),
    ],
)
def test_split_errors(df, splits, error):
    with pytest.raises(error):
        split_dataset(list(df), splits, 2)


# --- save_obj / load_obj ----------------------------------------------------------

def test_save_then_load_round_trip(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    obj = {"bias": BiasParams("sex", "male", "female", "good", "bad"), "values": [1, 2.5, "x"]}
    assert save_obj(obj, "model", str(folder) + os.sep) is None
    raw = (folder / "model.pkl").read_bytes()
    assert raw[:2] == b"\x80\x04"  # protocol 4
    first = load_obj("model", folder)
    assert first == obj
    assert load_obj("model", folder) is not first


def test_save_joins_path_and_name_as_text(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    save_obj([1, 2], "model", str(folder))
    assert (tmp_path / "outmodel.pkl").is_file()
    assert not (folder / "model.pkl").exists()


def test_save_replaces_an_existing_file(tmp_path):
    prefix = str(tmp_path) + os.sep
    save_obj(list(range(1000)), "model", prefix)
    save_obj("short", "model", prefix)
    assert load_obj("model", tmp_path) == "short"


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda tmp: load_obj("model", str(tmp)), id="load-with-text-path"),
        pytest.param(lambda tmp: save_obj([1], "model", tmp), id="save-with-path-object"),
        pytest.param(lambda tmp: save_obj([1], 5, str(tmp) + os.sep), id="save-with-number-name"),
    ],
)
def test_wrong_path_types_raise_type_error_and_touch_nothing(tmp_path, call):
    save_obj("kept", "model", str(tmp_path) + os.sep)
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(TypeError):
        call(tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert load_obj("model", tmp_path) == "kept"


def test_load_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_obj("absent", tmp_path)


def test_saved_loader_keeps_its_bias_params_record(tmp_path, small_df, small_bias):
    loader = dataset_loader_from_pandas(small_df, label="label", bias_params=small_bias,
                                        transforms=[EncodeLabels])
    save_obj(loader, "loader", str(tmp_path) + os.sep)
    loaded = load_obj("loader", tmp_path)
    assert type(loaded.bias_params) is BiasParams
    assert loaded.bias_params == loader.bias_params
    np.testing.assert_array_equal(loaded.initial_dataset.x_train, loader.initial_dataset.x_train)


# --- flag_biased_groups -------------------------------------------------------------

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "metric_group, cutoff, expected",
    [
        pytest.param({}, 0.4, [], id="empty"),
        pytest.param({1: NAN, 2: NAN}, 1, [], id="all-nan"),
        pytest.param({1: 0.5, 2: NAN, 3: 0.2, 4: -0.1, 5: 0.3}, 0.5, [1, 5], id="nan-skipped"),
        pytest.param({1: 1.0, 2: NAN}, 0.5, [], id="nan-not-counted"),
        pytest.param({1: 5.0, 2: 3.0}, 0.4, [], id="two-groups-never-flagged"),
        pytest.param({i: float(i) for i in range(1, 8)}, 0.4, [7, 6], id="count-truncated"),
        pytest.param({1: 0.1, 2: 0.9, 3: -0.2, 4: 0.5}, 1, [2, 4, 1], id="cutoff-one"),
        pytest.param({1: 0.1, 2: 0.9, 3: -0.2, 4: 0.5}, 3, [2, 4, 1], id="cutoff-above-one"),
        pytest.param({1: 0.0, 2: -1.0}, 1, [], id="non-positive-never"),
        pytest.param({1: 1, 2: 2, 3: 1, 4: 2}, 1, [2, 4, 1, 3], id="ties-keep-order"),
        pytest.param({i: float(i + 1) for i in range(10)}, -0.3, [9, 8, 7, 6, 5, 4, 3],
                     id="negative-cutoff"),
        pytest.param({"a": 1.0, "b": INF, "c": -INF}, 0.4, ["b"], id="inf-first"),
        pytest.param({"a": 1.0, "b": INF, "c": -INF}, 1, ["b", "a"], id="minus-inf-never"),
        pytest.param({"x": np.float64(0.5), 3: np.float32(0.7), "y": np.float64(np.nan)}, 1,
                     [3, "x"], id="numpy-values-mixed-labels"),
        pytest.param({i: float(100 - i) for i in range(100)}, 0.29, list(range(28)),
                     id="float-product-truncated"),
    ],
)
def test_flag_biased_groups(metric_group, cutoff, expected):
    before = dict(metric_group)
    assert flag_biased_groups(metric_group, cutoff) == expected
    assert list(metric_group) == list(before)
    assert all(v is before[k] for k, v in metric_group.items())


def test_flag_biased_groups_keywords():
    assert flag_biased_groups(cutoff=1, metric_group={"s": 0.2}) == ["s"]


@pytest.mark.parametrize(
    "metric_group, cutoff, error",
    [
        pytest.param([("a", 1.0)], 1, AttributeError, id="no-items"),
        pytest.param({"a": None}, 1, TypeError, id="none-value"),
        pytest.param({"a": "high"}, 1, TypeError, id="text-value"),
        pytest.param({"a": 1.0}, "x", (TypeError, ValueError), id="text-cutoff"),
    ],
)
def test_flag_biased_groups_errors(metric_group, cutoff, error):
    with pytest.raises(error):
        flag_biased_groups(metric_group, cutoff)


# --- load_sample ----------------------------------------------------------------------

def test_load_sample_german_credit(german_df):
    frame = load_sample("german_credit")
    assert isinstance(frame, pd.DataFrame)
    pd.testing.assert_frame_equal(frame, german_df)
    assert frame.shape == (1000, 22)
    assert load_sample("german_credit") is not frame


def test_load_sample_with_suffix_reads_that_file(german_df):
    pd.testing.assert_frame_equal(load_sample("german_credit.csv"), german_df)


def test_load_sample_reads_only_from_the_package(tmp_path, monkeypatch, german_df):
    decoy = tmp_path / "sample_data"
    decoy.mkdir()
    (decoy / "german_credit.pkl").write_bytes(pickle.dumps({"decoy": True}))
    monkeypatch.chdir(tmp_path)
    pd.testing.assert_frame_equal(load_sample("german_credit"), german_df)


@pytest.mark.parametrize(
    "name",
    ["../german_credit", "..", "sample_data/../german_credit", "a/b", "/etc/passwd",
     "sub" + os.sep + "german_credit", "", ".", "a\\b"],
)
def test_load_sample_refuses_path_like_names(name):
    with pytest.raises(ValueError, match="must be the name of a sample data set, not a path"):
        load_sample(name)


class Steering(str):
    """A str whose `+` from the left would lead outside the sample folder."""

    def __radd__(self, other):
        return "../../" + str.__add__(other, self)


class Joins:
    def __radd__(self, other):
        return "../../../etc/passwd"


@pytest.mark.parametrize("name", [Joins(), b"german_credit", pathlib.Path("german_credit"), None, 3])
def test_load_sample_takes_only_text_names(name):
    with pytest.raises(TypeError, match="load_sample\\(\\) argument 'filename' must be str, not "):
        load_sample(name)


def test_load_sample_reads_a_str_subclass_as_plain_text(german_df):
    pd.testing.assert_frame_equal(load_sample(Steering("german_credit")), german_df)


def test_load_sample_missing_name():
    with pytest.raises(OSError):
        load_sample("no_such_sample_" + uuid.uuid4().hex)


@pytest.fixture
def sample_file():
    """Writes throw-away files into the package's sample folder and removes them."""
    try:
        folder = importlib.resources.files("vorn_core") / "sample_data"
    except (TypeError, AttributeError, ModuleNotFoundError):
        folder = None
    if not isinstance(folder, pathlib.Path) or not folder.is_dir() or not os.access(folder, os.W_OK):
        pytest.skip("the sample folder is not a writable directory in this installation")
    created = []

    def put(filename, content):
        path = folder / filename
        path.write_bytes(content)
        created.append(path)

    yield put
    for path in created:
        path.unlink(missing_ok=True)


@pytest.fixture
def sample_name():
    return "tmp_sample_" + uuid.uuid4().hex


CSV_BYTES = b"a,b\n1,x\n2,y\n"


def test_load_sample_prefers_the_pickle(sample_file, sample_name):
    sample_file(sample_name + ".pkl", pickle.dumps({"kind": "pickle"}, protocol=4))
    sample_file(sample_name + ".csv", CSV_BYTES)
    assert load_sample(sample_name) == {"kind": "pickle"}
    assert isinstance(load_sample(sample_name + ".csv"), pd.DataFrame)
    assert load_sample(sample_name + ".pkl") == {"kind": "pickle"}


def test_load_sample_falls_back_to_csv(sample_file, sample_name):
    sample_file(sample_name + ".csv", CSV_BYTES)
    frame = load_sample(sample_name)
    pd.testing.assert_frame_equal(frame, pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}))


# --- the ratio test on larger tables ------------------------------------------------

def _reference_categorical(values):
    return len(pd.Series(values).unique()) / len(values) < 0.001


@pytest.mark.parametrize(
    "dtype, pool",
    [
        pytest.param("int16", [1, 2, 3, 4], id="int16-4-values"),
        pytest.param("int32", [1, 2, 3, 4, 5], id="int32-5-values"),
        pytest.param("int64", [-(2 ** 40), 0, 2 ** 40, 7], id="int64-wide-values"),
        pytest.param("float32", [0.0, -0.0, np.nan, 1.5, 2.5], id="float32-signed-zero-nan"),
        pytest.param("float64", [0.0, -0.0, np.nan, np.nan, 1.5, 2.5, 3.5], id="float64-5-values"),
        pytest.param("float64", [np.inf, -np.inf, np.nan, 1e-300], id="float64-specials"),
        pytest.param("float16", [0.5, 1.5, 2.5, 3.5], id="float16"),
    ],
)
@pytest.mark.parametrize("layout", ["frame", "array"])
def test_ratio_test_counts_distinct_values_like_pandas(dtype, pool, layout):
    # 5000 rows: a column is categorical with at most 4 distinct values.
    column = np.resize(np.array(pool, dtype=dtype), 5000)
    expected = _reference_categorical(column)
    spread = np.arange(5000).astype(dtype)
    if layout == "frame":
        data = pd.DataFrame({"c": column, "f": spread})
    else:
        data = np.column_stack([column, spread])  # strided columns of one array
    cat, cont = as_sets(guess_cont_cat_col(data, ["c", "f"]))
    assert cat == ({"c"} if expected else set())
    assert cont == ({"f"} if expected else {"c", "f"})


def test_ratio_test_sees_values_after_many_repeats():
    # 100000 rows: 99 distinct values are below one per thousand, 100 are not.
    # They come last, so a count that stopped early would miss them.
    values = np.zeros(100_000)
    values[-98:] = np.arange(1, 99)
    assert set(guess_cont_cat_col(pd.DataFrame({"c": values}), ["c"])[0]) == {"c"}
    values[-99] = -1.0
    assert set(guess_cont_cat_col(pd.DataFrame({"c": values}), ["c"])[1]) == {"c"}


def test_load_sample_refuses_other_file_kinds(sample_file, sample_name):
    sample_file(sample_name + ".txt", b"notes")
    with pytest.raises(ValueError):
        load_sample(sample_name + ".txt")


@pytest.mark.parametrize("hash_seed", ["1", "2", "3"])
def test_column_typing_keeps_the_column_order_in_every_process(hash_seed):
    # the order reaches the segment labels and the repaired rows: it must not
    # depend on the process's string hashing
    import subprocess
    import sys

    code = ("import pandas as pd\n"
            "from vorn_core.utils import guess_cont_cat_col\n"
            "df = pd.DataFrame({**{c: ['x', 'y'] for c in 'pqrstuvw'}, **{c: [1.5, 2.5] for c in 'abcdefgh'}})\n"
            "cat, cont = guess_cont_cat_col(data=df, names_col=['w', *df.columns.values])\n"
            "print(''.join(cat), ''.join(cont))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONHASHSEED": hash_seed})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["pqrstuvw", "abcdefgh"]
