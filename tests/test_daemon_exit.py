"""The interpreter exits with status 0 while daemon threads are inside the package's
native work, as it does for numpy's: each work that lets go of the interpreter lock,
on one or two threads, with and without the thread pool (daemon_exit.py). Before,
every trial ended in an abort ("terminate called without an active exception",
"FATAL: exception not rethrown") or a segmentation fault."""
import collections
import pathlib
import subprocess
import sys

import pytest

import daemon_exit

SCRIPT = pathlib.Path(__file__).with_name("daemon_exit.py")
TRIALS = 2


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    done = subprocess.run([sys.executable, str(SCRIPT), str(TRIALS)], capture_output=True, text=True,
                          cwd=tmp_path_factory.mktemp("exit"), timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    found = collections.defaultdict(list)
    for line in done.stdout.splitlines():
        name, how = line.split("\t")
        found[name].append(how)
    return found, done.stderr


@pytest.mark.parametrize("scenario", list(daemon_exit.SCENARIOS))
def test_exit_while_daemon_threads_are_inside_native_work(outcomes, scenario):
    found, stderr = outcomes
    assert found[scenario] == ["exit 0"] * TRIALS, stderr[-3000:]
    assert "terminate" not in stderr and "FATAL" not in stderr and "Fatal Python error" not in stderr, stderr[-3000:]
