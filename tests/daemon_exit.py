"""Daemon threads inside the package's native work, or inside Python code that the
package called, while the interpreter exits.

Run as a script (`python daemon_exit.py TRIALS`): the inputs of every work are made
once, then each trial is a forked child that starts daemon threads repeating one work
and, once every thread has finished one repetition, lets its interpreter exit (the
script ends as usual) at a random moment of the next ones. The trials run side by
side. Prints one line per trial: the scenario's name, a tab, and how the child ended:
"exit N", "signal N", or "hang" when it had not ended within a minute (it is then
killed). The children's own output goes to this process's stderr.
"""
import logging
import os
import random
import signal
import sys
import threading
import time
import types

import numpy as np

from vorn_core import Pipeline, Step, Store
from vorn_core.dataset import Dataset
from vorn_core.metrics import accuracy, metric_protected, true_pos_rate
from vorn_core.pipelines import resample_group
from vorn_core.pipelines.steps import BinningStep, GetGroupLabelStep, ProtectedStatsStep

ROWS = 300_000
LOG = logging.getLogger("daemon_exit")


def dataset(rng, k=8):
    x = rng.normal(size=(ROWS, k))
    names = [f"c{i}" for i in range(k)]
    y, prot = np.arange(ROWS) % 2, (np.arange(ROWS) // 3) % 2
    return Dataset(x_train=x, y_train=y, protected_train=prot, x_valid=x[:100], y_valid=y[:100],
                   protected_valid=prot[:100], col={"features_col": np.array(names), "cat_col": [], "cont_col": names},
                   history=[], name="exit")


def store_of(ds, **fields):
    store = Store()
    store.dataset = ds
    for name, value in fields.items():
        setattr(store, name, value)
    return store


def binning(rng):
    ds = dataset(rng)
    return lambda: BinningStep().execute(LOG, types.SimpleNamespace(store=store_of(ds), model=None))


def protected_stats(rng):
    from vorn_core.biasparams import BiasParams
    ds = dataset(rng)
    seg = rng.integers(0, 4, ROWS)
    masks = {s: seg == s for s in range(4)}
    bias = BiasParams(protected="p", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    fields = dict(bias_params=bias, segment_labels=masks, segment_bias_metrics={s: 0.1 * s for s in masks})
    step = ProtectedStatsStep(group_threshold=100)
    return lambda: step.execute(LOG, types.SimpleNamespace(store=store_of(ds, **fields)))


def segment_labels(rng):
    ds = dataset(rng)
    # float labels: numpy 2.3 and later find the unique values of integers in C++ code that
    # ends the process itself when the interpreter ends its thread (numpy.unique alone in
    # daemon threads does), which is numpy's to mend
    labels = rng.integers(0, 12, ROWS).astype(np.float64)
    step = GetGroupLabelStep(cluster_labels=labels, group_def=["cluster_level"])
    return lambda: step.execute(LOG, types.SimpleNamespace(store=store_of(ds), random_seed=1))


def metrics(rng):
    n = 4 * ROWS
    pred, label, prot = (rng.integers(0, 2, n) for _ in range(3))

    def run():
        accuracy(pred, label)
        true_pos_rate(pred, label, 1)
        metric_protected(accuracy, pred, label, prot, 1, 0, 1, 0)
    return run


def gathers(rng):
    ds = dataset(rng)
    return lambda: resample_group(ds.x_train, ds.y_train, ds.protected_train, 1, 0, 1, 0, 1.0, 3)


def python_code(n=20_000):
    """Interpreted work, for the package to call back: the interpreter ends a thread there."""
    total = 0
    for i in range(n):
        total += i % 7
    return total


def python_metric(rng):
    pred, label, prot = (rng.integers(0, 2, 1000) for _ in range(3))

    def metric(pred, label, **kwargs):
        return {"metric": python_code() / (1 + len(pred))}
    return lambda: metric_protected(metric, pred, label, prot, 1, 0, 1, 0)


class PythonStep(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.total = python_code()


def python_step(rng):
    pipeline = Pipeline("exit", steps=[PythonStep(), PythonStep()])
    pipeline.log.setLevel(logging.WARNING)
    return pipeline.run


WORK = {f.__name__: f for f in (binning, protected_stats, segment_labels, metrics, gathers, python_metric,
                                python_step)}


# name: (work, daemon threads, OMP_NUM_THREADS or None for unset)
SCENARIOS = {
    "binning, one thread": ("binning", 1, None),
    "binning": ("binning", 2, "4"),
    "protected statistics": ("protected_stats", 2, "4"),
    "segment labels": ("segment_labels", 2, "4"),
    "metrics": ("metrics", 2, "4"),
    "row gathers": ("gathers", 2, "4"),
    "row gathers, no pool": ("gathers", 2, "1"),
    "Python metric called by metric_protected": ("python_metric", 2, "4"),
    "Python step run by a pipeline": ("python_step", 2, "4"),
}


def trial(work, threads, omp, seed):
    """The child's part: ends by returning, so that the interpreter exits as a script does."""
    if omp is None:
        os.environ.pop("OMP_NUM_THREADS", None)
    else:
        os.environ["OMP_NUM_THREADS"] = omp
    started = threading.Barrier(threads + 1)
    took = []

    def loop():
        begin = time.perf_counter()
        work()
        took.append(time.perf_counter() - begin)
        started.wait()
        while True:
            work()

    for _ in range(threads):
        threading.Thread(target=loop, daemon=True).start()
    started.wait()
    time.sleep(random.Random(seed).uniform(0, max(took)))


def outcome(status):
    if os.WIFSIGNALED(status):
        return f"signal {os.WTERMSIG(status)}"
    return f"exit {os.WEXITSTATUS(status)}"


def main():
    trials = int(sys.argv[1])
    rng = np.random.default_rng(0)
    works = {name: make(rng) for name, make in WORK.items()}
    for work in works.values():
        work()  # imports and first-use costs are paid here, before the children
    children = {}
    for name, (work, threads, omp) in SCENARIOS.items():
        for seed in range(trials):
            sys.stdout.flush()
            sys.stderr.flush()
            pid = os.fork()
            if pid == 0:
                os.dup2(2, 1)
                trial(works[work], threads, omp, seed)
                return
            children[pid] = name
    deadline = time.monotonic() + 60
    while children and time.monotonic() < deadline:
        pid, status = os.waitpid(-1, os.WNOHANG)
        if pid == 0:
            time.sleep(0.01)
            continue
        print(f"{children.pop(pid)}\t{outcome(status)}")
    for pid, name in children.items():
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print(f"{name}\thang")


if __name__ == "__main__":
    main()
