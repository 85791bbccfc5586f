"""The kernels' thread pool reached directly (the private module vorn_core._pool):
every task runs once, phases in order, the first error ends the run, a call made
while another holds the pool or from inside a task runs on its caller, a forked
child makes its own pool, and the thread limit read from OMP_NUM_THREADS."""
import json
import os
import subprocess
import sys
import threading

import pytest

from vorn_core import _pool

CPUS = min(len(os.sched_getaffinity(0)), 256)


def check_run(out, tasks, threads):
    """Every task ran once, on a worker below `threads`, after the `then`s of the
    phases before its own and before its own."""
    assert out["error"] is None
    for p, n in enumerate(tasks):
        assert len(out["workers"][p]) == n and all(0 <= w < threads for w in out["workers"][p])
        assert out["thens_seen"][p] == [p] * n
    assert out["then_ran"] == [True] * len(tasks)


@pytest.mark.parametrize("tasks, threads", [([5, 0, 3, 64], 4), ([1], 8), ([40], 1), ([200, 200], 3)])
def test_phases_run_every_task_once_in_order(tasks, threads):
    check_run(_pool.run(tasks, threads), tasks, threads)


def test_slow_tasks_are_shared_by_the_threads():
    out = _pool.run([12], 4, sleep=0.02)
    check_run(out, [12], 4)
    assert len(set(out["workers"][0])) > 1


@pytest.mark.parametrize("fail, message", [((1, 3), "task 3 of phase 1"), ((0, -1), "then of phase 0"),
                                           ((2, -1), "then of phase 2")])
def test_the_first_error_ends_the_run_and_reaches_the_caller(fail, message):
    tasks = [8, 8, 8, 8]
    out = _pool.run(tasks, 4, fail=fail)
    assert out["error"] == message
    phase = fail[0]
    # no later phase began, and the failed phase's own then did not run unless it threw
    assert all(w == -1 for later in out["workers"][phase + 1:] for w in later)
    assert out["then_ran"][:phase] == [True] * phase and out["then_ran"][phase + 1:] == [False] * (3 - phase)
    assert out["then_ran"][phase] == (fail[1] == -1)
    assert all(w >= 0 for earlier in out["workers"][:phase] for w in earlier)


def test_a_call_from_inside_a_task_runs_on_that_task_s_thread():
    out = _pool.run([6, 3], 4, nested=True, sleep=0.005)
    check_run(out, [6, 3], 4)
    assert all(inner == [0, 0, 0, 0] for phase in out["nested"] for inner in phase)


def test_a_call_while_another_holds_the_pool_runs_on_its_caller():
    held = {}
    holder = threading.Thread(target=lambda: held.update(_pool.run([4, 4], 4, hold=True)))
    holder.start()
    try:
        while not _pool.holding():
            assert holder.is_alive(), "the holding run ended before it held the pool"
            holder.join(0.001)
        out = _pool.run([50, 7], 4)
        check_run(out, [50, 7], 4)
        assert set(out["workers"][0] + out["workers"][1]) == {0}
    finally:
        _pool.release()
        holder.join()
    check_run(held, [4, 4], 4)


def test_a_forked_child_makes_its_own_pool(tmp_path):
    code = (
        "import json, os\n"
        "from vorn_core import _pool\n"
        "_pool.run([64], 4, sleep=0.001)\n"  # the parent's pool, with its threads
        "r, w = os.pipe()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    out = _pool.run([12, 12], 4, sleep=0.02)\n"
        "    os.write(w, json.dumps(out).encode())\n"
        "    os._exit(0)\n"
        "os.close(w)\n"
        "text = os.read(r, 1 << 20).decode()\n"
        "_, status = os.waitpid(pid, 0)\n"
        "print(json.dumps({'status': status, 'child': json.loads(text)}))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["status"] == 0
    check_run(result["child"], [12, 12], 4)
    assert len(set(result["child"]["workers"][0] + result["child"]["workers"][1])) > 1


@pytest.mark.parametrize("value, limit", [
    ("4", 4), ("1", 1), ("4,2", 4), ("3 ,1", 3), ("2 ", 2), (" 2", 2), ("\t6\n", 6), ("+5", 5), ("100000", 256),
    ("0", CPUS), ("-3", CPUS), ("abc", CPUS), ("", CPUS), (" ", CPUS), ("2x", CPUS), ("2 2", CPUS), (",4", CPUS),
    ("99999999999999999999999", CPUS),
])
def test_thread_limit_reads_omp_num_threads_as_openmp_does(monkeypatch, value, limit):
    monkeypatch.setenv("OMP_NUM_THREADS", value)
    assert _pool.thread_limit() == limit


def test_thread_limit_without_omp_num_threads_is_the_cpus_this_process_may_use(monkeypatch):
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    assert _pool.thread_limit() == CPUS
