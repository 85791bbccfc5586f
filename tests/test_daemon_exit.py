"""The interpreter exits with status 0 while daemon threads are inside the package's
native work, as it does for numpy's: each work that lets go of the interpreter lock,
on one or two threads, with and without the thread pool, and Python code that the
package calls back (daemon_exit.py). Without the package's parking, nearly every trial
of native work ended in an abort ("terminate called without an active exception",
"FATAL: exception not rethrown") or a segmentation fault.

The callback scenarios guard against an abort only: with the parking compiled out they
still exit with status 0, the unwind silently running the package's destructors without
the lock. (Measured with the parking in: of 20 threads, 17 ended in the metric and 11 in
the step were parked, the others ended outside the package's frames.)

Outside finalization, a thread ended inside the package's frames (pthread_exit) ends
there, past the package's handlers."""
import collections
import pathlib
import subprocess
import sys
import textwrap

import pytest

import daemon_exit

SCRIPT = pathlib.Path(__file__).with_name("daemon_exit.py")
TRIALS = 2
# One worker runs the module, so that the script (a process per trial, under the sanitizers half
# a gigabyte each) runs once, not once per worker that takes one of its cases.
pytestmark = pytest.mark.xdist_group("daemon_exit")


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


# The callback lets go of the lock (ctypes does, around the call) and ends its thread.
ENDED_IN_A_CALLBACK = textwrap.dedent("""
    import ctypes, os, threading, time
    import numpy as np
    from vorn_core.metrics import metric_protected

    def metric(pred, label, **kwargs):
        ctypes.CDLL(None).pthread_exit(None)

    ids = []
    def run():
        ids.append(threading.get_native_id())
        metric_protected(metric, np.array([1, 0]), np.array([1, 1]), np.array([1, 0]), 1, 0, 1, 0)
        print("returned")

    threading.Thread(target=run, daemon=True).start()
    deadline = time.monotonic() + 60
    time.sleep(0.5)
    while not ids or os.path.exists(f"/proc/self/task/{ids[0]}"):
        assert time.monotonic() < deadline, "the thread did not end"
        time.sleep(0.05)
    print("ended")
""")


def test_a_thread_ended_in_a_callback_leaves_through_the_package_s_frames(tmp_path):
    from vorn_core import _pool
    if _pool.cxx_runtime == "libc++":
        pytest.skip("libc++abi cannot rethrow a forced unwind from a handler")
    if _pool.sanitized:
        # the thread releases its references without the lock (ctypes let go of it), which the
        # sanitizer build, a debug build, refuses (pybind11 checks the lock on every release)
        pytest.skip("a thread ended without the lock releases references without it")
    done = subprocess.run([sys.executable, "-c", ENDED_IN_A_CALLBACK], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    assert (done.returncode, done.stdout) == (0, "ended\n"), done.stderr[-3000:]
