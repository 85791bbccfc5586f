import functools
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

import vorn_core.dataset_loader
from vorn_core.biasparams import BiasParams
from vorn_core.dataset import Dataset
from vorn_core.dataset_loader import (
    DatasetLoader,
    dataset_loader_from_csv,
    dataset_loader_from_pandas,
)
from vorn_core.transforms import Dropna, EncodeLabels

NOTICE = ("The training dataset has more than 15 features. "
          "We included only the first 15 features in the dataset")
GAP = " " * 30
M1 = "'data' must not be empty. Please pass in the" + GAP + "dataset to be analyzed"
M2 = "'label' must not be empty. Please pass in the" + GAP + "label to be predicted"
M3 = "'names_col' must not be empty. Please pass in" + GAP + "the list of column names"
M4 = "'label' column name is not found in the dataset"
M5 = "'bias_params' must not be empty. Please pass in" + GAP + "the parameters for the debiasing analysis"
M6 = "'protected' column name from bias_params is not" + GAP + "found in the dataset"
NOT_A_FRAME = "'data' must be a Pandas DataFrame object"
EMPTY_PATH = "'filepath' must be a valid file path to a csv file"
TRAIN_VALID = ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid")


class Spy:
    """A transform that records what the loader hands it."""

    def __init__(self, result=None, encoder=None):
        self.calls = []
        self.result = result
        self.encoder = encoder

    def encode(self, **kwargs):
        self.calls.append(kwargs)
        return (kwargs["data"] if self.result is None else self.result), self.encoder


def as_text(column):
    """Each value's str, missing ones too ('nan', 'None'), whatever pandas keeps them as."""
    return np.array([str(v) for v in column.to_numpy(dtype=object)], dtype=object)


def text_columns(frame):
    return [c for c in frame.columns if pd.api.types.is_string_dtype(frame[c].dtype)]


def encoded(frame, columns):
    frame = frame.copy()
    for name in columns:
        frame[name] = LabelEncoder().fit_transform(as_text(frame[name]))
    return frame


def expected_parts(frame, label, protected, parts, max_features=15):
    """Arrays of the three parts, cut straight out of the (already transformed) frame."""
    names = [str(c) for c in frame.columns]
    data = np.asarray(frame)
    p, l = names.index(str(protected)), names.index(str(label))
    keep = [i for i in range(len(names)) if i not in (p, l)][:max_features]
    out = {"features": [names[i] for i in keep]}
    for part, rows in zip(("train", "valid", "test"), parts):
        rows = list(rows)
        out["x_" + part] = data[rows][:, keep]
        out["y_" + part] = data[rows, l]
        out["protected_" + part] = data[rows, p]
    return out


def assert_parts(loader, expected):
    ds = loader.get_initial_dataset()
    for name in TRAIN_VALID:
        np.testing.assert_array_equal(getattr(ds, name), expected[name], err_msg=name)
    x_test, y_test, protected_test = loader.get_test_data()
    np.testing.assert_array_equal(x_test, expected["x_test"])
    np.testing.assert_array_equal(y_test, expected["y_test"])
    np.testing.assert_array_equal(protected_test, expected["protected_test"])
    assert list(ds.col["features_col"]) == expected["features"]


def codes(frame, column, values):
    encoder = LabelEncoder().fit(as_text(frame[column]))
    return list(encoder.transform(values))


@pytest.fixture
def base_kwargs(small_df, small_bias):
    return dict(data=small_df, label="label", names_col=list(small_df.columns), bias_params=small_bias)


# --- German credit, end to end -----------------------------------------------

@pytest.fixture(params=["pandas", "csv"])
def german_load(request, german_df, german_csv_path, german_bias, capsys):
    if request.param == "pandas":
        loader = dataset_loader_from_pandas(
            german_df, label="class", bias_params=german_bias, transforms=[EncodeLabels])
    else:
        loader = dataset_loader_from_csv(
            german_csv_path, label="class", bias_params=german_bias, transforms=[EncodeLabels])
    return loader, capsys.readouterr().out


def test_german_credit_parts_match_the_seeded_split(german_load, german_df, reference_split):
    loader, _ = german_load
    object_cols = text_columns(german_df)
    parts = reference_split(1000, [0.6, 0.2, 0.2], 2)
    assert [len(p) for p in parts] == [600, 200, 200]
    expected = expected_parts(encoded(german_df, object_cols), "class", "sex", parts)
    assert_parts(loader, expected)

    ds = loader.get_initial_dataset()
    assert ds.x_train.shape == (600, 15) and ds.x_valid.shape == (200, 15)
    assert loader.get_test_data()[0].shape == (200, 15)
    assert loader.label == "class" and loader.random_seed == 2
    assert loader.splits == [0.6, 0.2, 0.2]


def test_german_credit_bias_params_are_encoded(german_load, german_df):
    loader, _ = german_load
    bp = loader.bias_params
    assert isinstance(bp, BiasParams)
    assert bp.protected == "sex"
    assert [bp.privileged, bp.unprivileged] == codes(german_df, "sex", ["male", "female"])
    assert [bp.positive_outcome_label, bp.negative_outcome_label] == codes(
        german_df, "class", ["good", "bad"])
    for value in bp[1:]:
        assert isinstance(value, (int, np.integer))
    object_cols = set(text_columns(german_df))
    assert set(loader.encoder) == object_cols
    assert list(loader.encoder["sex"].classes_) == ["female", "male"]


def test_german_credit_dataset_is_read_only_and_capped(german_load, german_df):
    loader, out = german_load
    ds = loader.get_initial_dataset()
    for name in TRAIN_VALID:
        assert not getattr(ds, name).flags.writeable, name
    with pytest.raises(ValueError, match="read-only"):
        ds.y_train[0] = 0

    assert out.count(NOTICE) == 1 and NOTICE + "\n" in out
    features = [c for c in german_df.columns if c not in ("sex", "class")][:15]
    object_cols = set(text_columns(german_df))
    assert list(ds.col["features_col"]) == features
    assert set(ds.col["cat_col"]) == {c for c in features if c in object_cols}
    assert set(ds.col["cont_col"]) == {c for c in features if c not in object_cols}
    assert loader.history == [ds.history] and loader.history[0] is ds.history
    assert loader.repaired_datasets == []


def test_german_credit_frame_left_as_it_was(german_df, german_bias):
    before = german_df.copy()
    dataset_loader_from_pandas(german_df, label="class", bias_params=german_bias,
                               transforms=[Dropna, EncodeLabels])
    pd.testing.assert_frame_equal(german_df, before)


# --- validation ------------------------------------------------------------

@pytest.mark.parametrize(
    "change, message",
    [
        pytest.param({"data": None}, M1, id="no-data"),
        pytest.param({"data": None, "label": None, "names_col": None, "bias_params": None}, M1,
                     id="nothing-given"),
        pytest.param({"label": None}, M2, id="no-label"),
        pytest.param({"label": None, "names_col": None}, M2, id="label-before-names"),
        pytest.param({"names_col": None}, M3, id="no-names"),
        pytest.param({"names_col": None, "bias_params": None}, M3, id="names-before-bias"),
        pytest.param({"label": "outcome"}, M4, id="label-not-a-column"),
        pytest.param({"label": ""}, M4, id="empty-label-is-not-missing"),
        pytest.param({"names_col": []}, M4, id="empty-names-is-not-missing"),
        pytest.param({"label": "outcome", "bias_params": None}, M4, id="label-before-bias"),
        pytest.param({"bias_params": None}, M5, id="no-bias-params"),
        pytest.param({"bias_params": BiasParams("gender", "m", "f", "yes", "no")}, M6,
                     id="protected-not-a-column"),
    ],
)
def test_validation_errors_come_before_any_transform(base_kwargs, small_df, change, message):
    before = small_df.copy()
    spy = Spy()
    with pytest.raises(ValueError) as excinfo:
        DatasetLoader(**{**base_kwargs, **change}, transforms=[spy])
    assert str(excinfo.value) == message
    assert spy.calls == []
    pd.testing.assert_frame_equal(small_df, before)


def test_missing_bias_params_is_reported_after_column_typing(small_df):
    # Typing runs first, so a frame it cannot type fails there.
    with pytest.raises(ZeroDivisionError):
        DatasetLoader(data=small_df.iloc[0:0], label="label", names_col=list(small_df.columns))


@pytest.mark.parametrize(
    "change, error",
    [
        pytest.param({"train_valid_test_splits": []}, IndexError, id="empty-splits"),
        pytest.param({"train_valid_test_splits": [[0, 1], [2]]}, ValueError,
                     id="two-index-lists"),
        pytest.param({"transforms": [object()]}, AttributeError, id="transform-without-encode"),
        pytest.param({"transforms": EncodeLabels}, TypeError, id="transforms-not-a-list"),
        pytest.param({"bias_params": {"protected": "sex"}}, (AttributeError, TypeError),
                     id="bias-params-a-dict"),
    ],
)
def test_bad_arguments_raise_from_the_failing_call(base_kwargs, small_df, change, error):
    before = small_df.copy()
    with pytest.raises(error):
        DatasetLoader(**{**base_kwargs, **change})
    pd.testing.assert_frame_equal(small_df, before)


SPLIT = "train_valid_test_splits: the "


@pytest.mark.parametrize(
    "change, message",
    [
        pytest.param({"bias_params": BiasParams("label", "yes", "no", "yes", "no")},
                     "'label' names the protected column 'label' of bias_params", id="protected-is-the-label"),
        pytest.param({"train_valid_test_splits": [[], [], []]}, SPLIT + "train part is empty", id="empty-lists"),
        pytest.param({"train_valid_test_splits": [[], [0, 1], [2]]}, SPLIT + "train part is empty",
                     id="empty-training"),
        pytest.param({"train_valid_test_splits": [[0, 99], [1], [2]]},
                     SPLIT + "train part holds the row position 99, outside the table of 10 rows", id="beyond-the-end"),
        pytest.param({"train_valid_test_splits": [[0, 1], [-1], [2]]},
                     SPLIT + "valid part holds the row position -1, outside", id="negative"),
        pytest.param({"train_valid_test_splits": [[0, 1, 2, 3], [3, 4, 1], [5]]},
                     r"the rows \[1, 3\] are in more than one part", id="overlap"),
        pytest.param({"train_valid_test_splits": [[0, 1, 2], [3], [2]]},
                     r"the rows \[2\] are in more than one part", id="train-and-test"),
        pytest.param({"train_valid_test_splits": [[0, 1.5], [3], [4]]},
                     SPLIT + "train part holds float64 values: row positions must be integers", id="floats"),
        pytest.param({"train_valid_test_splits": [[True, False], [3], [4]]},
                     SPLIT + "train part holds bool values", id="a-mask"),
        pytest.param({"train_valid_test_splits": [[[0, 1]], [3], [4]]},
                     SPLIT + "train part must be a flat sequence", id="nested"),
    ],
)
def test_bad_arguments_are_refused_clearly(base_kwargs, change, message):
    with pytest.raises(ValueError, match=message):
        DatasetLoader(**{**base_kwargs, **change})


def test_disjoint_index_lists_of_any_sequence_kind_are_used(base_kwargs):
    loader = DatasetLoader(**{**base_kwargs, "train_valid_test_splits": [[5, 0, 1], (2, 3), np.array([4])]})
    data = loader.get_initial_dataset()
    assert len(data.y_train) == 3 and len(data.y_valid) == 2 and len(loader.get_test_data()[1]) == 1


@pytest.mark.parametrize(
    "labels, shown",
    [
        (["yes", "no", "maybe", "yes", "no", "yes", "no", "maybe", "yes", "no"], "'maybe'"),
        (["yes", "no", np.nan, "yes", "no", "yes", "no", "yes", "yes", "no"], "nan"),
    ],
    ids=["third-class", "missing"],
)
@pytest.mark.parametrize("encoded", [False, True], ids=["raw", "encoded"])
def test_labels_other_than_the_outcomes_are_refused(small_df, small_bias, labels, shown, encoded):
    frame = small_df.assign(label=labels)
    kwargs = {"transforms": [EncodeLabels]} if encoded else {}
    if encoded:
        shown = shown.replace("nan", "'nan'")  # the encoder saw the text form
    with pytest.raises(ValueError, match=f"the label column 'label' holds values other than the outcome labels "
                                         f"'yes' and 'no': {shown}\\. Keep only"):
        dataset_loader_from_pandas(frame, "label", bias_params=small_bias, **kwargs)


@pytest.mark.parametrize("transforms", [[EncodeLabels], [EncodeLabels, Dropna]], ids=["encode", "dropna-after"])
@pytest.mark.parametrize("missing", [None, np.nan], ids=["None", "nan"])
def test_the_advice_on_missing_labels_loads_the_table(small_df, small_bias, transforms, missing):
    frame = small_df.assign(label=["yes", "no", missing, "yes", "no", "yes", "no", "yes", "yes", "no"])
    # EncodeLabels makes the missing label a text, which a Dropna after it keeps
    with pytest.raises(ValueError, match=r"\(transforms=\[Dropna, EncodeLabels\] drops the rows with a missing "
                                         r"value; Dropna after EncodeLabels finds none\)"):
        dataset_loader_from_pandas(frame, "label", bias_params=small_bias, transforms=transforms)
    loader = dataset_loader_from_pandas(frame, "label", bias_params=small_bias, transforms=[Dropna, EncodeLabels])
    data = loader.get_initial_dataset()
    assert len(data.y_train) + len(data.y_valid) + len(loader.get_test_data()[1]) == 9


def test_the_advice_on_missing_labels_without_an_encoder_loads_the_table(small_df):
    frame = small_df.assign(label=[1.0, 0.0, np.nan, 1.0, 0.0, 1.0, 0.0, 1.0, 1.0, 0.0])
    bias = BiasParams("sex", "m", "f", 1.0, 0.0)
    with pytest.raises(ValueError, match=r"\(Dropna, first among the transforms, drops the rows with a missing"):
        dataset_loader_from_pandas(frame, "label", bias_params=bias)
    loader = dataset_loader_from_pandas(frame, "label", bias_params=bias, transforms=[Dropna])
    assert set(loader.get_initial_dataset().y_train) <= {0.0, 1.0}


@pytest.mark.parametrize(
    "frame_of, label, bias, message",
    [
        pytest.param(lambda df: df.assign(sex=(df.sex == "m").astype(int)), "label",
                     BiasParams("sex", "1", "0", "yes", "no"),
                     "no entry for the protected column 'sex'. EncodeLabels encodes only the columns listed in "
                     "cat_col", id="numeric-protected"),
        pytest.param(lambda df: df.assign(label=(df.label == "yes").astype(int)), "label",
                     BiasParams("sex", "m", "f", "1", "0"),
                     "no entry for the label column 'label'", id="numeric-label"),
        pytest.param(lambda df: df.set_axis(["0", "1", "2", "3", "4"], axis=1), 4,
                     BiasParams("2", "m", "f", "yes", "no"),
                     "no entry for the label column 4. Its entries are keyed by column names as text: pass '4'",
                     id="numeric-label-name"),
        pytest.param(lambda df: df.set_axis(range(5), axis=1), "4", BiasParams("2", "m", "f", "yes", "no"),
                     r"EncodeLabels: '\d' is not a column of the data frame; its column labels are not text",
                     id="integer-column-labels"),
    ],
)
def test_encoder_gaps_say_what_to_do(small_df, frame_of, label, bias, message):
    frame = frame_of(small_df)
    with pytest.raises(KeyError, match=message):
        DatasetLoader(data=frame, label=label, names_col=list(frame.columns), bias_params=bias,
                      transforms=[EncodeLabels])


@pytest.fixture
def numeric_label_df():
    """A 0/1 label, typed continuous in a table this small, and a text protected column."""
    rng = np.random.default_rng(5)
    return pd.DataFrame({"c": rng.choice(["u", "v", "w"], 40), "x": rng.normal(size=40),
                         "s": ["f", "m"] * 20, "y": rng.integers(0, 2, 40)})


NUMERIC_LABEL_BIAS = BiasParams("s", "m", "f", "1", "0")


@pytest.mark.parametrize(
    "lists, message, notes",
    [
        pytest.param({}, "EncodeLabels encodes only the columns listed in cat_col (a numeric column of a small "
                     "table is typed continuous): pass cat_col and cont_col naming every column of the table "
                     "between them, with the label 'y' and the protected column 's' among cat_col.", None,
                     id="label-typed-continuous"),
        pytest.param({"cat_col": ["c", "y"], "cont_col": ["x"]}, "['s']",
                     ["EncodeLabels keeps only the columns named in cat_col and cont_col, and the column name 's' is "
                      "in neither: name every column of the table in one of the two lists, the label and the "
                      "protected column among cat_col"], id="protected-left-out"),
        pytest.param({"cat_col": ["c"], "cont_col": ["x"]}, "['s', 'y']",
                     ["EncodeLabels keeps only the columns named in cat_col and cont_col, and the column names 's', "
                      "'y' are in neither: name every column of the table in one of the two lists, the label and "
                      "the protected column among cat_col"], id="both-left-out"),
    ],
)
def test_the_advice_on_columns_the_encoder_lacks_loads_the_table(numeric_label_df, lists, message, notes):
    load = functools.partial(dataset_loader_from_pandas, numeric_label_df, label="y",
                             bias_params=NUMERIC_LABEL_BIAS, transforms=[EncodeLabels])
    with pytest.raises(KeyError) as info:
        load(**lists)
    assert message in str(info.value)
    assert getattr(info.value, "__notes__", None) == notes
    # what the advice says: every column named, the label and the protected column among cat_col
    loader = load(cat_col=["c", "s", "y"], cont_col=["x"])
    ds = loader.get_initial_dataset()
    assert loader.bias_params == BiasParams("s", 1, 0, 1, 0)
    assert list(ds.col["cat_col"]) == ["c"] and list(ds.col["cont_col"]) == ["x"]
    assert set(ds.y_train) == {0, 1}


class _ThreeValues:
    @staticmethod
    def encode(**kwargs):
        return kwargs["data"], None, None


def test_transform_result_must_be_a_pair(base_kwargs):
    with pytest.raises(ValueError, match="too many values to unpack"):
        DatasetLoader(**base_kwargs, transforms=[_ThreeValues])


@pytest.mark.parametrize(
    "change_frame, bias, note",
    [
        pytest.param(None, BiasParams("sex", "male", "f", "yes", "no"),
                     "privileged is 'male', a value the protected column 'sex' does not hold; it holds 'f', 'm'",
                     id="privileged-absent"),
        pytest.param(None, BiasParams("sex", "m", "x", "yes", "no"),
                     "unprivileged is 'x', a value the protected column 'sex' does not hold; it holds 'f', 'm'",
                     id="unprivileged-absent"),
        pytest.param(None, BiasParams("sex", "m", "f", "Yes", "no"),
                     "positive_outcome_label is 'Yes', a value the label column 'label' does not hold; "
                     "it holds 'no', 'yes'", id="positive-absent"),
        pytest.param(None, BiasParams("sex", "m", "f", "yes", "bad"),
                     "negative_outcome_label is 'bad', a value the label column 'label' does not hold; "
                     "it holds 'no', 'yes'", id="negative-absent"),
        pytest.param({"label": "yes"}, BiasParams("sex", "m", "f", "yes", "no"),
                     "negative_outcome_label is 'no', a value the label column 'label' does not hold; "
                     "it holds 'yes'", id="single-class-label"),
        pytest.param({"sex": "m"}, BiasParams("sex", "m", "f", "yes", "no"),
                     "unprivileged is 'f', a value the protected column 'sex' does not hold; it holds 'm'",
                     id="single-group"),
    ],
)
def test_bias_values_absent_from_the_encoded_column_raise(small_df, change_frame, bias, note):
    frame = small_df.assign(**change_frame) if change_frame else small_df
    with pytest.raises(ValueError, match="unseen") as info:
        DatasetLoader(data=frame, label="label", names_col=list(frame.columns),
                      bias_params=bias, transforms=[EncodeLabels])
    # the encoder's own error, with a note naming the field, the column and its values
    assert info.value.__notes__ == ["bias_params." + note]


class Uncomparable:
    def __eq__(self, other):
        raise RuntimeError("not comparable")

    __hash__ = object.__hash__

    def __repr__(self):
        return "Uncomparable()"


@pytest.mark.parametrize(
    "column, values, bias, note",
    [
        pytest.param("label", [1, 0] * 5, BiasParams("sex", "m", "f", 1, "0"),
                     "positive_outcome_label is 1, a value the label column 'label' does not hold; it holds '0', '1'. "
                     "The column is encoded through its values' text form (EncodeLabels): pass '1'", id="label-int"),
        pytest.param("sex", [1, 0] * 5, BiasParams("sex", "1", np.int64(0), "yes", "no"),
                     "unprivileged is 0, a value the protected column 'sex' does not hold; it holds '0', '1'. "
                     "The column is encoded through its values' text form (EncodeLabels): pass '0'",
                     id="protected-numpy-int"),
        pytest.param("sex", [True, False] * 5, BiasParams("sex", True, "False", "yes", "no"),
                     "privileged is True, a value the protected column 'sex' does not hold; it holds 'False', 'True'. "
                     "The column is encoded through its values' text form (EncodeLabels): pass 'True'", id="bool"),
        # a bool column is told the text of the bool the number equals
        pytest.param("label", [True, False] * 5, BiasParams("sex", "m", "f", 1, "False"),
                     "positive_outcome_label is 1, a value the label column 'label' does not hold; it holds 'False', "
                     "'True'. The column is encoded through its values' text form (EncodeLabels): pass 'True'",
                     id="bool-label-int"),
        pytest.param("sex", [True, False] * 5, BiasParams("sex", "True", np.float64(0.0), "yes", "no"),
                     "unprivileged is 0.0, a value the protected column 'sex' does not hold; it holds 'False', "
                     "'True'. The column is encoded through its values' text form (EncodeLabels): pass 'False'",
                     id="bool-protected-float"),
        # the text of 1 is not that of 1.0: no text to offer
        pytest.param("label", [1.0, 0.0] * 5, BiasParams("sex", "m", "f", 1, "0.0"),
                     "positive_outcome_label is 1, a value the label column 'label' does not hold; "
                     "it holds '0.0', '1.0'", id="float-column-int-value"),
        # values that cannot be compared with a bool: the note names no text, and stays
        pytest.param("sex", [True, False] * 5, BiasParams("sex", pd.NA, "False", "yes", "no"),
                     "privileged is <NA>, a value the protected column 'sex' does not hold; it holds 'False', 'True'",
                     id="bool-column-na"),
        pytest.param("sex", ["True", "False"] * 5, BiasParams("sex", "True", pd.NA, "yes", "no"),
                     "unprivileged is <NA>, a value the protected column 'sex' does not hold; it holds 'False', "
                     "'True'", id="text-column-na"),
        pytest.param("sex", [True, False] * 5, BiasParams("sex", np.array([1, 0]), "False", "yes", "no"),
                     "privileged is array([1, 0]), a value the protected column 'sex' does not hold; it holds "
                     "'False', 'True'", id="bool-column-array"),
        pytest.param("label", [True, False] * 5, BiasParams("sex", "m", "f", "True", Uncomparable()),
                     "negative_outcome_label is Uncomparable(), a value the label column 'label' does not hold; it "
                     "holds 'False', 'True'", id="bool-column-uncomparable"),
    ],
)
def test_bias_value_whose_text_the_column_holds_is_named_in_the_note(small_df, column, values, bias, note):
    frame = small_df.assign(**{column: values})

    def load(bias):
        return DatasetLoader(data=frame, label="label", names_col=list(frame.columns), bias_params=bias,
                             cat_col=["city", "sex", "label"], cont_col=["age", "income"], transforms=[EncodeLabels])

    # the encoder's own error (an array is not one label), with its note
    with pytest.raises(ValueError, match="unseen|1d array") as info:
        load(bias)
    assert info.value.__notes__ == ["bias_params." + note]
    # the text the note names loads the table
    field, _, advice = note.partition(" is ")
    if "pass '" in advice:
        load(bias._replace(**{field: advice.rsplit("pass ", 1)[1].strip("'")}))


def test_unfitted_bias_value_note_shows_the_first_ten_values(small_df, small_bias):
    frame = pd.concat([small_df, small_df.iloc[:2]], ignore_index=True).assign(sex=[f"s{i:02}" for i in range(12)])
    with pytest.raises(ValueError) as info:
        DatasetLoader(data=frame, label="label", names_col=list(frame.columns),
                      bias_params=small_bias, transforms=[EncodeLabels])
    assert info.value.__notes__[0].endswith("it holds " + ", ".join(f"'s{i:02}'" for i in range(10)) + ", ...")


@pytest.mark.parametrize(
    "lists, transforms, error",
    [
        pytest.param({}, None, ZeroDivisionError, id="typing-divides-by-zero-rows"),
        pytest.param({"cat_col": ["city"], "cont_col": ["age", "income"]}, None, ValueError,
                     id="split-refuses-zero-rows"),
        pytest.param({"cat_col": ["city", "sex", "label"], "cont_col": ["age", "income"]},
                     [EncodeLabels], ValueError, id="bias-values-unseen"),
    ],
)
def test_empty_frame_raises(small_df, small_bias, lists, transforms, error):
    empty = small_df.iloc[0:0]
    with pytest.raises(error):
        DatasetLoader(data=empty, label="label", names_col=list(empty.columns),
                      bias_params=small_bias, transforms=transforms, **lists)


# --- column typing ------------------------------------------------------------

@pytest.mark.parametrize(
    "lists",
    [
        pytest.param({}, id="neither-given"),
        pytest.param({"cat_col": ["age"]}, id="only-cat-given-is-ignored"),
        pytest.param({"cont_col": ["city"]}, id="only-cont-given-is-ignored"),
    ],
)
def test_columns_are_typed_unless_both_lists_given(base_kwargs, lists):
    ds = DatasetLoader(**base_kwargs, **lists).get_initial_dataset()
    assert set(ds.col["cat_col"]) == {"city"}
    assert set(ds.col["cont_col"]) == {"age", "income"}
    for key in ("features_col", "cat_col", "cont_col"):
        assert isinstance(ds.col[key], np.ndarray) and ds.col[key].dtype.kind == "U"


def test_both_lists_given_are_used_minus_protected_and_label(base_kwargs):
    ds = DatasetLoader(**base_kwargs, cat_col=["city", "age", "label"],
                       cont_col=["income", "sex"]).get_initial_dataset()
    assert list(ds.col["cat_col"]) == ["city", "age"]
    assert list(ds.col["cont_col"]) == ["income"]


def test_integer_column_labels_are_typed_once(small_df):
    frame = small_df.set_axis(range(5), axis=1)
    loader = DatasetLoader(data=frame, label=4, names_col=list(frame.columns),
                           bias_params=BiasParams("2", "m", "f", "yes", "no"))
    col = loader.get_initial_dataset().col
    assert loader.label == "4"
    assert list(col["features_col"]) == ["0", "1", "3"]
    assert set(col["cat_col"]) == {"1"}
    assert set(col["cont_col"]) == {"0", "3"}


def test_numeric_label_with_encoder_is_a_key_error(small_df):
    frame = small_df.set_axis(range(5), axis=1)
    with pytest.raises(KeyError):
        DatasetLoader(data=frame, label=4, names_col=list(frame.columns),
                      bias_params=BiasParams("2", "m", "f", "yes", "no"),
                      transforms=[EncodeLabels])


REPEATED_INCOME = ("the column name 'income' is repeated in the table: each column needs a name of its own "
                   "(data.loc[:, ~data.columns.duplicated()] keeps the first column of each name)")


@pytest.mark.parametrize(
    "lists, error, message, notes",
    [
        # pandas' own error from the column typing, which names no column: the note does
        pytest.param({}, AttributeError, "'DataFrame' object has no attribute 'dtype'", [REPEATED_INCOME],
                     id="typed"),
        # EncodeLabels would give back each repeat again, a table wider than its names
        pytest.param({"cat_col": ["city", "sex", "label"], "cont_col": ["age", "income"]}, ValueError,
                     "EncodeLabels: " + REPEATED_INCOME, None, id="lists-given"),
    ],
)
def test_repeated_column_names_are_refused_by_name(small_df, small_bias, lists, error, message, notes):
    frame = pd.concat([small_df, small_df[["income"]]], axis=1)
    with pytest.raises(error) as info:
        dataset_loader_from_pandas(frame, label="label", bias_params=small_bias, transforms=[EncodeLabels],
                                   **lists)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == notes


# --- transforms -----------------------------------------------------------------

@pytest.mark.parametrize("transforms", [None, []], ids=["none", "empty"])
def test_no_transform_keeps_the_callers_bias_params(base_kwargs, small_bias, transforms):
    loader = DatasetLoader(**base_kwargs, transforms=transforms)
    assert loader.encoder is None
    assert loader.bias_params is small_bias


def test_transforms_are_chained_with_keyword_arguments(base_kwargs, small_df, small_bias):
    shortened = small_df.iloc[:8]
    first, second = Spy(result=shortened), Spy()
    loader = DatasetLoader(**base_kwargs, transforms=[first, second])
    (call1,), (call2,) = first.calls, second.calls
    assert set(call1) == set(call2) == {"data", "cat_col", "cont_col", "bias_params"}
    assert call1["data"] is small_df
    assert call2["data"] is shortened
    assert call1["bias_params"] is small_bias and call2["bias_params"] is small_bias
    assert set(call1["cat_col"]) == {"city", "sex", "label"}
    assert set(call1["cont_col"]) == {"age", "income"}
    ds = loader.get_initial_dataset()
    assert len(ds.y_train) + len(ds.y_valid) + len(loader.get_test_data()[1]) == 8


@pytest.mark.parametrize(
    "transforms",
    [
        pytest.param([EncodeLabels], id="class"),
        pytest.param([EncodeLabels()], id="instance"),
        pytest.param([EncodeLabels, Dropna], id="encoder-kept-past-dropna"),
        pytest.param([Dropna, EncodeLabels], id="dropna-first"),
    ],
)
def test_encoding_transforms_encode_data_and_bias_params(
        base_kwargs, small_df, small_bias, reference_split, transforms):
    loader = DatasetLoader(**base_kwargs, transforms=transforms)
    assert set(loader.encoder) == {"city", "sex", "label"}
    bp = loader.bias_params
    assert bp is not small_bias and bp.protected == "sex"
    assert [bp.privileged, bp.unprivileged] == codes(small_df, "sex", ["m", "f"])
    assert [bp.positive_outcome_label, bp.negative_outcome_label] == codes(
        small_df, "label", ["yes", "no"])
    expected = expected_parts(encoded(small_df, ["city", "sex", "label"]), "label", "sex",
                              reference_split(10, [0.6, 0.2, 0.2], 2))
    assert_parts(loader, expected)


def test_dropna_then_encode_drops_rows_first(base_kwargs, small_df, reference_split):
    frame = small_df.copy()
    frame.loc[2, "income"] = np.nan
    frame.loc[5, "city"] = None
    before = frame.copy()
    loader = DatasetLoader(**{**base_kwargs, "data": frame}, transforms=[Dropna, EncodeLabels])
    kept = encoded(frame.dropna(axis=0), ["city", "sex", "label"])
    expected = expected_parts(kept, "label", "sex", reference_split(8, [0.6, 0.2, 0.2], 2))
    assert_parts(loader, expected)
    pd.testing.assert_frame_equal(frame, before)


def test_nan_without_dropna_is_kept_in_its_row(base_kwargs, small_df, reference_split):
    # Continuous NaN stays NaN; a categorical NaN is encoded as a value of its own.
    frame = small_df.copy()
    frame.loc[2, "income"] = np.nan
    frame.loc[5, "city"] = np.nan
    before = frame.copy()
    loader = DatasetLoader(**{**base_kwargs, "data": frame}, transforms=[EncodeLabels])
    assert "nan" in list(loader.encoder["city"].classes_)
    expected = expected_parts(encoded(frame, ["city", "sex", "label"]), "label", "sex",
                              reference_split(10, [0.6, 0.2, 0.2], 2))
    assert_parts(loader, expected)
    ds = loader.get_initial_dataset()
    x_all = np.concatenate([ds.x_train, ds.x_valid, loader.get_test_data()[0]]).astype(float)
    assert np.isnan(x_all).sum() == 1
    pd.testing.assert_frame_equal(frame, before)


# --- splitting ------------------------------------------------------------------

def test_default_splits_are_a_fresh_list_per_loader(base_kwargs):
    first, second = DatasetLoader(**base_kwargs), DatasetLoader(**base_kwargs)
    assert first.splits == [0.6, 0.2, 0.2] and isinstance(first.splits, list)
    assert first.splits is not second.splits


@pytest.mark.parametrize(
    "splits",
    [
        pytest.param([0.6, 0.2, 0.2], id="list"),
        pytest.param((0.5, 0.3, 0.2), id="tuple"),
        pytest.param([0.1, 0.3, 0.2], id="train-ratio-unread"),
    ],
)
@pytest.mark.parametrize("seed", [2, 7])
def test_ratio_splits_follow_the_seeded_split(base_kwargs, small_df, reference_split, splits, seed):
    loader = DatasetLoader(**base_kwargs, train_valid_test_splits=splits, random_seed=seed)
    assert loader.splits == splits and type(loader.splits) is type(splits)
    if isinstance(splits, list):
        assert loader.splits is not splits
    assert loader.random_seed == seed
    expected = expected_parts(small_df, "label", "sex", reference_split(10, splits, seed))
    assert_parts(loader, expected)


def test_index_lists_select_exactly_those_rows(base_kwargs, small_df):
    splits = [[5, 0, 1, 2, 3, 4], [7, 6], [9, 8]]
    loader = DatasetLoader(**base_kwargs, train_valid_test_splits=splits)
    assert loader.splits == [0.6, 0.2, 0.2]
    assert_parts(loader, expected_parts(small_df, "label", "sex", splits))


def test_index_lists_count_rows_of_the_transformed_table(base_kwargs, small_df):
    frame = small_df.copy()
    frame.loc[[2, 5], "income"] = np.nan
    splits = [[0, 1, 2, 3], [4, 5], [6, 7]]
    loader = DatasetLoader(**{**base_kwargs, "data": frame}, transforms=[Dropna],
                           train_valid_test_splits=splits)
    assert loader.splits == [0.5, 0.25, 0.25]
    assert_parts(loader, expected_parts(frame.dropna(axis=0), "label", "sex", splits))
    assert list(loader.get_initial_dataset().protected_train) == ["m", "f", "f", "m"]


@pytest.mark.parametrize("zero", [0, 0.0], ids=["int", "float"])
def test_zero_test_share_gives_an_empty_test_part(base_kwargs, small_df, reference_split, zero):
    loader = DatasetLoader(**base_kwargs, train_valid_test_splits=[0.7, 0.3, zero])
    x_test, y_test, protected_test = loader.get_test_data()
    assert x_test.shape == (0, 3) and y_test.shape == (0,) and protected_test.shape == (0,)
    ds = loader.get_initial_dataset()
    assert len(ds.y_train) + len(ds.y_valid) == 10
    assert_parts(loader, expected_parts(small_df, "label", "sex",
                                        reference_split(10, [0.7, 0.3, 0], 2)))


def numeric_table(kind):
    import synthetic

    if kind == "wide":
        frame, _ = synthetic.make_table(n=60, seed=1, n_categorical=10, n_continuous=10)
    else:
        frame, _ = synthetic.make_table(n=60, seed=1)
    if kind == "int64":
        frame = frame[synthetic.cat_cols(frame) + [synthetic.PROTECTED, synthetic.LABEL]]
    elif kind == "float32":
        frame = frame.astype(np.float32)
    elif kind == "fortran":
        frame = pd.DataFrame(np.asfortranarray(frame.to_numpy(dtype=float)), columns=frame.columns)
    elif kind == "bool":
        frame = frame.assign(cat_0=frame["cat_0"] > 1)
    elif kind == "nullable":
        frame = frame.astype({"cat_0": "Int64"})
    return frame


@pytest.mark.parametrize("kind", ["mixed", "int64", "float32", "fortran", "wide", "bool", "nullable"])
@pytest.mark.parametrize("splits", [None, [list(range(0, 60, 2)), list(range(1, 40, 2)), list(range(41, 60, 2))]],
                         ids=["ratios", "lists"])
def test_numeric_tables_give_the_parts_numpy_cuts(kind, splits, reference_split):
    import synthetic

    frame = numeric_table(kind)
    loader = dataset_loader_from_pandas(frame, label=synthetic.LABEL, bias_params=synthetic.bias_params(),
                                        train_valid_test_splits=splits)
    parts = splits or reference_split(60, [0.6, 0.2, 0.2], 2)
    expected = expected_parts(frame, synthetic.LABEL, synthetic.PROTECTED, parts)
    assert_parts(loader, expected)
    ds = loader.get_initial_dataset()
    got = {name: getattr(ds, name) for name in TRAIN_VALID}
    got.update(zip(("x_test", "y_test", "protected_test"), loader.get_test_data()))
    for name, array in got.items():
        # the dataset's capped feature arrays are views of the first 15 columns
        contiguous = not (kind == "wide" and name in ("x_train", "x_valid"))
        assert (array.dtype, array.shape, array.flags.c_contiguous) == (
            expected[name].dtype, expected[name].shape, contiguous), name


def test_a_replaced_split_is_given_the_table_as_an_array(monkeypatch):
    import synthetic

    frame = numeric_table("mixed")
    given = []

    def split(data, splits, seed):
        given.append(data)
        return list(range(40)), list(range(40, 50)), list(range(50, 60))

    monkeypatch.setattr(vorn_core.dataset_loader, "split_dataset", split)
    dataset_loader_from_pandas(frame, label=synthetic.LABEL, bias_params=synthetic.bias_params())
    assert type(given[0]) is np.ndarray and given[0].dtype == np.float64
    np.testing.assert_array_equal(given[0], np.asarray(frame))


# --- feature cap through the loader ----------------------------------------------

@pytest.fixture
def wide_df():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({f"f{i}": rng.integers(0, 100, 20) for i in range(18)})
    frame["f3"] = frame["f3"].astype(str)    # categorical, kept by the cap
    frame["f16"] = frame["f16"].astype(str)  # categorical, cut by the cap
    frame.insert(5, "sex", ["m", "f"] * 10)
    frame["label"] = ["yes", "no", "no", "yes"] * 5
    return frame


def test_wide_table_is_capped_for_dataset_and_test_part(wide_df, small_bias, reference_split, capsys):
    loader = dataset_loader_from_pandas(wide_df, label="label", bias_params=small_bias)
    out = capsys.readouterr().out
    assert out.count(NOTICE) == 1
    ds = loader.get_initial_dataset()
    features = [f"f{i}" for i in range(15)]
    assert list(ds.col["features_col"]) == features
    assert set(ds.col["cat_col"]) == {"f3"}
    assert set(ds.col["cont_col"]) == set(features) - {"f3"}
    assert ds.x_train.shape[1] == ds.x_valid.shape[1] == 15
    assert loader.get_test_data()[0].shape == (4, 15)
    assert_parts(loader, expected_parts(wide_df, "label", "sex",
                                        reference_split(20, [0.6, 0.2, 0.2], 2)))


def test_no_notice_below_the_cap(base_kwargs, capsys):
    DatasetLoader(**base_kwargs, transforms=[EncodeLabels])
    assert capsys.readouterr().out == ""


# --- loader state ---------------------------------------------------------------

def test_test_arrays_stay_writable(base_kwargs):
    loader = DatasetLoader(**base_kwargs)
    for array in loader.get_test_data():
        assert array.flags.writeable
    loader.get_test_data()[1][0] = "no"


def test_accessors_return_stored_objects(base_kwargs):
    loader = DatasetLoader(**base_kwargs)
    assert loader.get_test_data() is loader.get_test_data() is loader.test_data
    assert loader.get_initial_dataset() is loader.initial_dataset
    assert isinstance(loader.initial_dataset, Dataset)
    assert isinstance(loader.test_data, tuple) and len(loader.test_data) == 3


def test_dataset_name_is_passed_on(base_kwargs):
    loader = DatasetLoader(**base_kwargs, name="credit")
    assert loader.get_initial_dataset().name == "credit"
    assert loader.get_initial_dataset().history[0][1] == "credit"


def _derived(parent, name):
    return Dataset(parent.x_train, parent.y_train, parent.protected_train,
                   parent.x_valid, parent.y_valid, parent.protected_valid,
                   parent.col, history=parent.history, name=name)


def test_repaired_datasets_and_history_grow_together(base_kwargs):
    loader = DatasetLoader(**base_kwargs)
    with pytest.raises(IndexError):
        loader.get_latest_repaired_dataset()
    initial = loader.get_initial_dataset()
    first, second = _derived(initial, "r1"), _derived(initial, "r2")
    assert loader.insert_repaired_dataset(first) is None
    loader.insert_repaired_dataset(second)

    assert loader.get_latest_repaired_dataset() is second
    iterator = loader.get_all_repaired_dataset()
    assert not isinstance(iterator, list)
    assert list(iterator) == [first, second]
    assert list(loader.get_all_repaired_dataset()) == [first, second]
    assert len(loader.history) == 3
    assert loader.history[0] is initial.history
    assert loader.history[1] is first.history and loader.history[2] is second.history
    assert len(initial.history) == 1


# --- table loaders ---------------------------------------------------------------

@pytest.mark.parametrize(
    "args",
    [
        pytest.param((), id="no-arguments"),
        pytest.param((None,), id="none"),
        pytest.param((np.zeros((3, 3)),), id="array"),
        pytest.param((pd.Series([1, 2, 3]),), id="series"),
        pytest.param(({"a": [1]},), id="dict"),
    ],
)
def test_from_pandas_refuses_anything_but_a_frame(args):
    with pytest.raises(TypeError) as excinfo:
        dataset_loader_from_pandas(*args)
    assert str(excinfo.value) == NOT_A_FRAME


def test_from_pandas_passes_the_frame_itself_and_ignores_extra_keywords(small_df, small_bias):
    spy = Spy()
    loader = dataset_loader_from_pandas(small_df, "label", bias_params=small_bias,
                                        transforms=[spy], sep=";", header=None)
    assert spy.calls[0]["data"] is small_df
    assert loader.random_seed == 2
    assert list(loader.get_initial_dataset().col["features_col"]) == ["age", "city", "income"]


def test_from_pandas_keeps_given_names(small_df):
    names = ["A", "C", "S", "I", "L"]
    loader = dataset_loader_from_pandas(small_df, label="L", names_col=names,
                                        bias_params=BiasParams("S", "m", "f", "yes", "no"))
    assert list(loader.get_initial_dataset().col["features_col"]) == ["A", "C", "I"]
    assert loader.label == "L"


def test_from_pandas_positional_arguments(small_df, small_bias, reference_split):
    loader = dataset_loader_from_pandas(small_df, "label", None, None, None, small_bias,
                                        [0.5, 0.3, 0.2], [EncodeLabels], 5, "pos")
    assert loader.splits == [0.5, 0.3, 0.2] and loader.random_seed == 5
    assert loader.get_initial_dataset().name == "pos"
    expected = expected_parts(encoded(small_df, ["city", "sex", "label"]), "label", "sex",
                              reference_split(10, [0.5, 0.3, 0.2], 5))
    assert_parts(loader, expected)


def test_from_csv_empty_path_is_refused():
    with pytest.raises(ValueError) as excinfo:
        dataset_loader_from_csv("")
    assert str(excinfo.value) == EMPTY_PATH


@pytest.mark.parametrize(
    "args, error",
    [
        pytest.param((), ValueError, id="no-arguments-reach-read_csv"),
        pytest.param((None,), ValueError, id="none-reaches-read_csv"),
        pytest.param(("/nonexistent/dir/table.csv",), FileNotFoundError, id="missing-file"),
    ],
)
def test_from_csv_reading_errors_are_read_csvs(args, error):
    with pytest.raises(error) as excinfo:
        dataset_loader_from_csv(*args)
    assert str(excinfo.value) != EMPTY_PATH


def test_from_csv_passes_reading_options(tmp_path, small_df, small_bias, reference_split):
    path = tmp_path / "table.csv"
    small_df.to_csv(path, sep=";", index=False)
    loader = dataset_loader_from_csv(str(path), label="label", bias_params=small_bias, sep=";")
    assert_parts(loader, expected_parts(small_df, "label", "sex",
                                        reference_split(10, [0.6, 0.2, 0.2], 2)))
    # Without the separator the header is one column name, so the label is not found.
    with pytest.raises(ValueError) as excinfo:
        dataset_loader_from_csv(str(path), label="label", bias_params=small_bias)
    assert str(excinfo.value) == M4


def test_from_csv_without_header_names_columns_by_position(tmp_path, small_df):
    path = tmp_path / "table.csv"
    small_df.to_csv(path, header=False, index=False)
    loader = dataset_loader_from_csv(str(path), label=4,
                                     bias_params=BiasParams("2", "m", "f", "yes", "no"),
                                     header=None)
    assert loader.label == "4"
    assert list(loader.get_initial_dataset().col["features_col"]) == ["0", "1", "3"]
    x_test, y_test, protected_test = loader.get_test_data()
    assert set(y_test) <= {"yes", "no"} and set(protected_test) <= {"m", "f"}


def test_from_csv_and_from_pandas_agree(tmp_path, small_df, small_bias):
    path = tmp_path / "table.csv"
    small_df.to_csv(path, index=False)
    from_csv = dataset_loader_from_csv(str(path), "label", bias_params=small_bias,
                                       transforms=[EncodeLabels])
    from_frame = dataset_loader_from_pandas(small_df, "label", bias_params=small_bias,
                                            transforms=[EncodeLabels])
    assert from_csv.bias_params == from_frame.bias_params
    assert from_csv.splits == from_frame.splits == [0.6, 0.2, 0.2]
    for name in TRAIN_VALID:
        np.testing.assert_array_equal(getattr(from_csv.initial_dataset, name),
                                      getattr(from_frame.initial_dataset, name))


def test_numeric_frame_without_encoder_keeps_raw_values(reference_split):
    frame = pd.DataFrame({
        "x1": np.arange(10.0),
        "group": [1, 0] * 5,
        "x2": np.arange(10.0) ** 2,
        "y": [1, 1, 0, 0, 1, 0, 1, 0, 0, 1],
    })
    before = frame.copy()
    bias = BiasParams("group", 1, 0, 1, 0)
    loader = dataset_loader_from_pandas(frame, label="y", bias_params=bias)
    assert loader.bias_params is bias and loader.encoder is None
    assert_parts(loader, expected_parts(frame, "y", "group",
                                        reference_split(10, [0.6, 0.2, 0.2], 2)))
    pd.testing.assert_frame_equal(frame, before)
    frame.iloc[0, 0] = -1.0  # the caller's frame is still writable


# --- inputs that would give a dataset without a group or an outcome ------------------

@pytest.mark.parametrize(
    "frame_change, bias, transforms, message",
    [
        pytest.param(None, BiasParams("sex", "male", "f", "yes", "no"), None,
                     "'privileged' value 'male' from bias_params is not found in the protected column 'sex'",
                     id="privileged-absent"),
        pytest.param(None, BiasParams("sex", "m", "x", "yes", "no"), None,
                     "'unprivileged' value 'x' from bias_params is not found in the protected column 'sex'",
                     id="unprivileged-absent"),
        pytest.param(None, BiasParams("sex", "m", "f", 1, "no"), None,
                     "'positive_outcome_label' value 1 from bias_params is not found in the label column 'label'",
                     id="positive-absent"),
        pytest.param({"label": "yes"}, BiasParams("sex", "m", "f", "yes", "no"), None,
                     "'negative_outcome_label' value 'no' from bias_params is not found in the label column "
                     "'label'",
                     id="single-class-label"),
        pytest.param({"income": [np.nan if s == "f" else 1.0 for s in "mfmfmfmfmf"]},
                     BiasParams("sex", "m", "f", "yes", "no"), [EncodeLabels, Dropna],
                     "'unprivileged' value 0 from bias_params is not found in the protected column 'sex'",
                     id="group-dropped-after-encoding"),
    ],
)
def test_bias_values_must_occur_in_the_table(small_df, frame_change, bias, transforms, message):
    frame = small_df.assign(**frame_change) if frame_change else small_df
    with pytest.raises(ValueError) as excinfo:
        DatasetLoader(data=frame, label="label", names_col=list(frame.columns),
                      bias_params=bias, transforms=transforms)
    assert str(excinfo.value) == message


class _DropColumn:
    @staticmethod
    def encode(data, **kwargs):
        return data.drop(columns="city"), None


@pytest.mark.parametrize(
    "change, message",
    [
        pytest.param({"names_col": ["age", "city", "sex", "label"]},
                     "'names_col' holds 4 names but the data has 5 columns", id="names-short"),
        pytest.param({"transforms": [_DropColumn]},
                     "'names_col' holds 5 names but the data has 4 columns", id="transform-drops-a-column"),
        pytest.param({"cat_col": ["city", "sex", "label", "age"], "cont_col": ["age", "income"],
                      "transforms": [EncodeLabels]},
                     "'names_col' holds 5 names but the data has 6 columns", id="column-in-both-lists"),
    ],
)
def test_names_must_match_the_table_columns(base_kwargs, change, message):
    with pytest.raises(ValueError) as excinfo:
        DatasetLoader(**{**base_kwargs, **change})
    assert str(excinfo.value) == message


def test_transform_result_needs_two_values(base_kwargs):
    class One:
        @staticmethod
        def encode(**kwargs):
            return (kwargs["data"],)

    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        DatasetLoader(**base_kwargs, transforms=[One])


# --- the caller's frame -------------------------------------------------------

def mixed_table(missing_labels=False):
    """Numbers in an object column, texts with None and NaN, and labels that may be missing."""
    n = 20
    text = ["a", "b"] * (n // 2)
    text[3], text[7] = None, np.nan
    labels = ["good", "bad", "bad", "good"] * (n // 4)
    if missing_labels:
        labels[5], labels[11] = None, np.nan
    return pd.DataFrame({"num": pd.Series([0.5, 2.0, 1, 3] * (n // 4), dtype=object), "text": text,
                         "sex": ["m", "f", "f", "m", "f"] * (n // 5), "age": range(30, 30 + n), "y": labels})


# Frames whose object arrays came from unpickling: pandas may hand out their
# buffers where it copies those of a frame built in memory.
PROVENANCES = {
    "built": lambda f: f,
    "unpickled": lambda f: pickle.loads(pickle.dumps(f)),
    "copy-of-unpickled": lambda f: pickle.loads(pickle.dumps(f)).copy(),
    "selection-of-unpickled": lambda f: pickle.loads(pickle.dumps(f))[list(f.columns)],
    "concat-of-unpickled": lambda f: pd.concat([(u := pickle.loads(pickle.dumps(f)))[["num", "text"]],
                                               u[["sex", "age", "y"]]], axis=1),
}
MIXED_BIAS = BiasParams("sex", "m", "f", "good", "bad")
MIXED_LISTS = {"cat_col": ["num", "text", "sex", "y"], "cont_col": ["age"]}


def cells(frame):
    return {c: (str(frame[c].dtype), [(type(v), repr(v)) for v in frame[c].tolist()]) for c in frame.columns}


def load_mixed(frame, transforms):
    return dataset_loader_from_pandas(frame, label="y", bias_params=MIXED_BIAS, transforms=transforms, **MIXED_LISTS)


def loaded_codes(loader):
    ds = loader.get_initial_dataset()
    return ([getattr(ds, name).tolist() for name in TRAIN_VALID] + [le.classes_.tolist() for le in loader.encoder.values()])


def load_succeeds(frame):
    return loaded_codes(load_mixed(frame, [EncodeLabels]))


def load_fails_on_missing_labels_then_dropna_first_loads(frame):
    with pytest.raises(ValueError, match="holds values other than the outcome labels"):
        load_mixed(frame, [EncodeLabels])
    return loaded_codes(load_mixed(frame, [Dropna, EncodeLabels]))


def encode_fails_on_an_unlisted_column(frame):
    with pytest.raises(KeyError):
        EncodeLabels.encode(frame, cont_col=[], cat_col=["num", "text", "sex"])


@pytest.mark.parametrize("provenance", PROVENANCES)
@pytest.mark.parametrize("missing_labels, use", [
    (False, load_succeeds),
    (True, load_fails_on_missing_labels_then_dropna_first_loads),
    (False, encode_fails_on_an_unlisted_column),
], ids=["load", "failed-load-then-dropna", "encode-unlisted-column"])
def test_loading_never_changes_the_callers_frame(provenance, missing_labels, use):
    frame = PROVENANCES[provenance](mixed_table(missing_labels))
    before = cells(frame)
    codes = use(frame)
    assert cells(frame) == before
    # the codes are those of the same table built in memory
    assert codes == use(mixed_table(missing_labels))
