import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from vorn_core.transforms import Dropna, EncodeLabels

NOT_A_FRAME = "'data' must be a Pandas DataFrame object"
NO_CAT = ("'cat_col' must not be empty. Please pass in the" + " " * 30
          + "list of columns with categorical data ")
NO_CONT = ("'cont_col' must not be empty. Please pass in the" + " " * 29
           + "list of columns with continuous data ")


@pytest.fixture
def people():
    # Column order differs from both lists, and the index is not 0..n-1, so
    # reordering and index alignment are both exercised.
    return pd.DataFrame(
        {
            "sex": ["m", "f", "f", "m", "f"],
            "age": [31, 45, 22, 60, 38],
            "city": ["rome", "oslo", "rome", "lima", "oslo"],
        },
        index=[10, 20, 30, 40, 50],
    )


# --- Dropna -----------------------------------------------------------------

def test_dropna_frame_without_missing_values(people):
    before = people.copy()
    table, encoder = Dropna.encode(data=people)
    assert encoder is None
    assert table is not people
    pd.testing.assert_frame_equal(table, people)
    pd.testing.assert_frame_equal(people, before)


def test_dropna_frame_keeps_index_labels_of_kept_rows():
    frame = pd.DataFrame({"a": [1.0, 2.0, np.nan, 4.0, 5.0, 6.0, 7.0],
                          "b": ["x", "y", "z", "x", "y", None, "x"]})
    before = frame.copy()
    table, encoder = Dropna.encode(frame)
    assert encoder is None
    assert list(table.index) == [0, 1, 3, 4, 6]
    pd.testing.assert_frame_equal(table, frame.loc[[0, 1, 3, 4, 6]])
    pd.testing.assert_frame_equal(frame, before)


def test_dropna_array_drops_rows_holding_nan():
    array = np.array([[1.0, 2.0], [3.0, np.nan], [5.0, 6.0], [np.nan, np.nan]])
    before = array.copy()
    table, encoder = Dropna.encode(data=array)
    assert encoder is None
    np.testing.assert_array_equal(table, np.array([[1.0, 2.0], [5.0, 6.0]]))
    np.testing.assert_array_equal(array, before)


@pytest.mark.parametrize("use_instance", [False, True], ids=["class", "instance"])
def test_dropna_ignores_other_keywords(people, use_instance):
    transform = Dropna() if use_instance else Dropna
    table, encoder = transform.encode(data=people, cat_col=["nope"], cont_col=None,
                                      bias_params=object(), anything=1)
    assert encoder is None
    pd.testing.assert_frame_equal(table, people)


# --- EncodeLabels.encode ---------------------------------------------------------

def test_encode_keeps_column_order_index_and_continuous_values(people):
    before = people.copy()
    table, encoder = EncodeLabels.encode(data=people, cont_col=["age"], cat_col=["city", "sex"])
    assert list(table.columns) == ["sex", "age", "city"]
    assert list(table.index) == [10, 20, 30, 40, 50]
    pd.testing.assert_series_equal(table["age"], people["age"])
    assert list(encoder) == ["city", "sex"]
    for name in ("city", "sex"):
        expected = LabelEncoder().fit_transform(people[name].astype(str))
        np.testing.assert_array_equal(table[name].to_numpy(), expected)
        assert list(encoder[name].classes_) == sorted(set(people[name]))
    pd.testing.assert_frame_equal(people, before)


def test_encode_positional_order_is_data_cont_cat(people):
    table, encoder = EncodeLabels.encode(people, ["age"], ["city", "sex"])
    assert list(encoder) == ["city", "sex"]
    pd.testing.assert_series_equal(table["age"], people["age"])


# Missing values are encoded by their str, on every pandas (pandas 3 keeps them missing in astype(str)).
@pytest.mark.parametrize(
    "values, dtype, codes, classes",
    [
        pytest.param([10, 9, 10], None, [0, 1, 0], ["10", "9"], id="numbers-sorted-as-text"),
        pytest.param([1.5, np.nan, 1.5], None, [0, 1, 0], ["1.5", "nan"], id="nan-is-a-value"),
        pytest.param(["b", None, "a"], object, [2, 0, 1], ["a", "b", "None"], id="none-as-text"),
        pytest.param(["b", np.nan, "a"], None, [1, 2, 0], ["a", "b", "nan"], id="missing-text-as-read"),
        pytest.param([True, None, False], object, [2, 1, 0], ["False", "True", "None"], id="bools-and-none"),
        pytest.param(pd.to_datetime(["2024-01-02", None, "2024-01-01"]), None, [1, 2, 0],
                     ["2024-01-01", "2024-01-02", "NaT"], id="dates-and-nat"),
    ],
)
def test_encode_codes_come_from_the_string_forms(values, dtype, codes, classes):
    frame = pd.DataFrame({"c": pd.Series(values, dtype=dtype), "x": [1, 2, 3]})
    table, encoder = EncodeLabels.encode(data=frame, cont_col=["x"], cat_col=["c"])
    assert list(table["c"]) == codes
    assert list(encoder["c"].classes_) == sorted(classes)


def test_encode_without_categorical_columns_keeps_the_frame(people):
    numeric = people[["age"]]
    table, encoder = EncodeLabels.encode(data=numeric, cont_col=["age"], cat_col=[])
    pd.testing.assert_frame_equal(table, numeric)
    assert encoder == {}
    pd.testing.assert_frame_equal(EncodeLabels.decode(encoder, numeric, ["age"], []), numeric)


def test_encode_ignores_extra_keywords(people):
    table, encoder = EncodeLabels().encode(data=people, cont_col=["age"], cat_col=["city", "sex"],
                                           bias_params=object(), other="x")
    assert set(encoder) == {"city", "sex"}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        pytest.param({"data": np.zeros((2, 2)), "cont_col": [0], "cat_col": [1]},
                     TypeError, NOT_A_FRAME, id="array"),
        pytest.param({"data": None}, TypeError, NOT_A_FRAME, id="frame-checked-before-lists"),
        pytest.param({"cont_col": ["age"]}, ValueError, NO_CAT, id="no-cat"),
        pytest.param({}, ValueError, NO_CAT, id="cat-checked-before-cont"),
        pytest.param({"cat_col": ["city", "sex"]}, ValueError, NO_CONT, id="no-cont"),
    ],
)
def test_encode_validation(people, kwargs, error, message):
    kwargs = {"data": people, **kwargs}
    with pytest.raises(error) as excinfo:
        EncodeLabels.encode(**kwargs)
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "cont_col, cat_col",
    [
        pytest.param(["age"], ["city", "zip"], id="unknown-cat"),
        pytest.param(["age", "zip"], ["city", "sex"], id="unknown-cont"),
        pytest.param(["age"], ["city"], id="column-in-neither-list"),
    ],
)
def test_encode_column_mismatch_is_a_key_error(people, cont_col, cat_col):
    with pytest.raises(KeyError):
        EncodeLabels.encode(data=people, cont_col=cont_col, cat_col=cat_col)


class Unsearchable(list):
    def __contains__(self, item):
        raise RuntimeError("cannot search")


def test_a_note_that_cannot_be_written_leaves_its_error(people):
    # the note on the column in neither list searches the lists: its failure is not the error
    with pytest.raises(KeyError) as info:
        EncodeLabels.encode(data=people, cont_col=["age"], cat_col=Unsearchable(["city"]))
    assert not hasattr(info.value, "__notes__")


# a repeated categorical name would fit one encoder on both columns; a repeated continuous
# one would come back once more for each time it is named
@pytest.mark.parametrize("repeated, cont_col, cat_col", [
    pytest.param("city", ["age"], ["city", "sex"], id="categorical"),
    pytest.param("age", ["age"], ["city", "sex"], id="continuous"),
])
def test_encode_refuses_repeated_column_names(people, repeated, cont_col, cat_col):
    frame = pd.concat([people, people[[repeated]]], axis=1)
    with pytest.raises(ValueError) as info:
        EncodeLabels.encode(data=frame, cont_col=cont_col, cat_col=cat_col)
    assert str(info.value) == (
        f"EncodeLabels: the column name '{repeated}' is repeated in the table: each column needs a name of its own "
        "(data.loc[:, ~data.columns.duplicated()] keeps the first column of each name)")


# --- EncodeLabels.decode ---------------------------------------------------------

def test_decode_gives_continuous_then_categorical_as_strings():
    frame = pd.DataFrame({"c": [10, 9, 10], "x": [0.5, 1.5, 2.5], "s": ["b", "a", "b"]},
                         index=[7, 8, 9])
    table, encoder = EncodeLabels.encode(data=frame, cont_col=["x"], cat_col=["c", "s"])
    decoded = EncodeLabels.decode(encoder, table, ["x"], ["c", "s"], bias_params=None)
    assert isinstance(decoded, pd.DataFrame)
    assert list(decoded.columns) == ["x", "c", "s"]
    assert list(decoded.index) == [7, 8, 9]
    assert list(decoded["c"]) == ["10", "9", "10"]
    assert list(decoded["s"]) == ["b", "a", "b"]
    pd.testing.assert_series_equal(decoded["x"], frame["x"])


@pytest.mark.parametrize(
    "cont_col, cat_col, message",
    [
        pytest.param(["age"], None, NO_CAT, id="no-cat"),
        pytest.param(None, None, NO_CAT, id="cat-checked-before-cont"),
        pytest.param(None, ["city"], NO_CONT, id="no-cont"),
    ],
)
def test_decode_validation(people, cont_col, cat_col, message):
    table, encoder = EncodeLabels.encode(data=people, cont_col=["age"], cat_col=["city", "sex"])
    with pytest.raises(ValueError) as excinfo:
        EncodeLabels.decode(encoder=encoder, data=table, cont_col=cont_col, cat_col=cat_col)
    assert str(excinfo.value) == message


def test_decode_unknown_code_is_the_encoders_error(people):
    table, encoder = EncodeLabels.encode(data=people, cont_col=["age"], cat_col=["city", "sex"])
    table.loc[10, "city"] = 99
    with pytest.raises(ValueError):
        EncodeLabels.decode(encoder=encoder, data=table, cont_col=["age"], cat_col=["city", "sex"])


@pytest.mark.parametrize("data", [None, [[1.0, np.nan]], "table"], ids=["none", "list", "text"])
def test_dropna_refuses_other_input(data):
    with pytest.raises(TypeError):
        Dropna.encode(data=data)
