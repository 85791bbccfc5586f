import os
import pickle
import subprocess
import sys

import pytest

from vorn_core.biasparams import BiasParams

FIELDS = (
    "protected",
    "privileged",
    "unprivileged",
    "positive_outcome_label",
    "negative_outcome_label",
)
VALUES = ("sex", "male", "female", "good", "bad")


def test_positional_keyword_and_mixed_construction_agree():
    by_position = BiasParams(*VALUES)
    by_keyword = BiasParams(**dict(zip(FIELDS, VALUES)))
    mixed = BiasParams("sex", "male", unprivileged="female",
                       positive_outcome_label="good", negative_outcome_label="bad")
    assert by_position == by_keyword == mixed == VALUES


def test_fields_by_name_position_and_unpacking():
    record = BiasParams(*VALUES)
    assert BiasParams._fields == FIELDS
    assert tuple(getattr(record, f) for f in FIELDS) == VALUES
    assert tuple(record[i] for i in range(5)) == VALUES
    protected, privileged, unprivileged, positive, negative = record
    assert (protected, privileged, unprivileged, positive, negative) == VALUES


def test_module_and_type_name():
    # Pickles of loaders carry records found under this module and name.
    assert BiasParams.__module__ == "vorn_core.biasparams"
    assert BiasParams.__name__ == "BiasParams"


def test_text_form():
    assert repr(BiasParams(*VALUES)) == (
        "BiasParams(protected='sex', privileged='male', unprivileged='female', "
        "positive_outcome_label='good', negative_outcome_label='bad')"
    )


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param(VALUES[:4], {}, id="four-values"),
        pytest.param(VALUES + ("extra",), {}, id="six-values"),
        pytest.param((), {}, id="no-values"),
        pytest.param(VALUES[:4], {"negative": "bad"}, id="unknown-keyword"),
        pytest.param(VALUES, {"protected": "sex"}, id="field-given-twice"),
    ],
)
def test_bad_construction_raises_type_error(args, kwargs):
    with pytest.raises(TypeError):
        BiasParams(*args, **kwargs)


def test_record_is_immutable():
    record = BiasParams(*VALUES)
    with pytest.raises(AttributeError):
        record.privileged = "female"
    assert record.privileged == "male"


def test_replace_changes_one_field_of_a_copy():
    source = BiasParams(*VALUES)
    changed = source._replace(privileged="other")
    assert changed.privileged == "other"
    assert changed[:1] + changed[2:] == source[:1] + source[2:]
    assert source.privileged == "male"
    assert source._asdict() == dict(zip(FIELDS, VALUES))


def test_hashable_only_when_values_are():
    record = BiasParams(*VALUES)
    assert {record: 1}[BiasParams(*VALUES)] == 1
    with pytest.raises(TypeError):
        hash(BiasParams("sex", ["male"], "female", "good", "bad"))


def test_any_values_are_stored_unchecked():
    record = BiasParams(3, 1, 0, None, 2.5)
    assert record == (3, 1, 0, None, 2.5)


def test_pickle_round_trip_in_another_process(tmp_path):
    record = BiasParams(*VALUES)
    blob = tmp_path / "record.pkl"
    blob.write_bytes(pickle.dumps(record))
    script = (
        "import pickle, sys\n"
        "record = pickle.load(open(sys.argv[1], 'rb'))\n"
        "print(type(record).__module__, type(record).__name__)\n"
        "print(pickle.dumps(tuple(record)).hex())\n"
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run(
        [sys.executable, "-c", script, str(blob)],
        capture_output=True, text=True, env=env, check=True,
    )
    type_line, values_line = done.stdout.splitlines()
    assert type_line == "vorn_core.biasparams BiasParams"
    assert pickle.loads(bytes.fromhex(values_line)) == tuple(record)
    assert pickle.loads(blob.read_bytes()) == record
