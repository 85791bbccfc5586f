"""Calls that once ended the interpreter with a signal end in an exception or a result
instead, in a process that has not raised before and in one that has. The cases run in
forked children of one fresh interpreter (crash_cases.py)."""
import pathlib
import subprocess
import sys
from collections import defaultdict

import pytest

SCRIPT = pathlib.Path(__file__).with_name("crash_cases.py")


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    out = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True,
                         cwd=tmp_path_factory.mktemp("crash"), timeout=1800)
    assert out.returncode == 0, out.stderr[-5000:]
    found = dict(line.split("\t") for line in out.stdout.splitlines())
    assert not [name for name, how in found.items() if how.startswith(("signal", "exit"))], found
    return found


@pytest.mark.parametrize("scenario, own_error", [
    ("init_steps", "NotImplementedError"),
    ("delete cycle", None),
    ("repr cycle", None),
    ("store miss", "AttributeError"),
    ("bad call", "TypeError"),
    ("xgboost refusal", "ValueError"),
])
def test_first_native_error_at_every_depth_near_the_limit(outcomes, scenario, own_error):
    # pybind11 made its internals on the first error; at the limit that failed and its
    # report of the failure recursed until the C stack overflowed
    seen = defaultdict(list)
    prefix = f"near limit {scenario} "
    for name, how in outcomes.items():
        if name.startswith(prefix):
            seen[how].append(int(name[len(prefix):]))
    assert set(seen) == {own_error, "RecursionError"} - {None}
    # the depths cross from the call's own outcome to the limit's
    assert own_error is None or max(seen[own_error]) < min(seen["RecursionError"])


@pytest.mark.parametrize("walk, ending", [
    ("delete cycle", "RecursionError"),
    ("delete chain", "RecursionError"),
    ("undelete cycle", "RecursionError"),
    ("undelete chain", "RecursionError"),
    ("run cycle", "returned"),  # the run that meets the limit fails; the ones around it go on
    ("run chain", "returned"),
    ("repr cycle", "RecursionError"),
    ("repr chain", "RecursionError"),
    ("store cycle", "RecursionError"),
    ("store chain", "RecursionError"),
    ("store chain str subclass", "RecursionError"),
    ("model predict cycle", "RecursionError"),
    ("model fit cycle", "RecursionError"),
    ("model pair", "RecursionError"),
    ("model chain", "RecursionError"),
    ("event cycle", "RecursionError"),
    ("event chain", "RecursionError"),
    ("serializer cycle", "ValueError"),
    ("serializer chain", "RecursionError"),
    ("json chain", "RecursionError"),
])
def test_walks_through_user_objects_end_cycles_and_deep_chains(outcomes, walk, ending):
    assert outcomes[walk] == ending
    assert outcomes[f"{walk} after an error"] == ending


@pytest.mark.parametrize("value, error", [
    ("empty text", "TypeError"),  # xgboost reads text as a file path: this one crashed it
    ("text", "TypeError"),
    ("bytes", "TypeError"),
    ("path", "TypeError"),
    ("number", "TypeError"),
    ("None", "TypeError"),
    ("object", "TypeError"),
    ("flat list", "ValueError"),
    ("flat array", "ValueError"),
    ("3-d array", "ValueError"),
])
def test_xgboost_models_refuse_input_that_is_no_table(outcomes, value, error):
    for call in ("xgboost fit", "xgboost predict", "wrapped XGBClassifier fit"):
        assert outcomes[f"{call} {value}"] == error
