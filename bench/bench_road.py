"""The whole typical road (data pipeline, identification, repair, debias with the
prediction changes, evaluation) on synthetic tables.

For each road it prints the total time, the time spent inside the estimators' fit and
predict and inside k-means (the fitting libraries' work; nested calls, such as a forest's
trees, counted once, in the outermost call), the rest as the library's own time and share,
and the peak resident memory of each stage and of the whole road.

Roads: 1e5 and 1e6 rows with a depth-4 decision tree as every model, 1e5 rows with the
default forests (the data and debias pipelines' `DefaultRandomForestClassifier`, the
example's 50-tree identification forest), and that last road again inside
`joblib.parallel_config(backend="threading", n_jobs=-1)`, which spreads the fits of
estimators that leave `n_jobs` unset over every core: its speed-up, with the same
predictions. (With joblib 1.3 or later, `parallel_config(n_jobs=-1)` without the backend
leaves scikit-learn's thread-preferring fits, the forests', on one thread.)

    python bench/bench_road.py                 # the roads above
    python bench/bench_road.py --forests-1e6   # also 1e6 rows with the default forests
                                               # (about 30 minutes and 10 GB)
    python bench/bench_road.py --only 1e6-tree # one road by its name

OpenMP thread pools (k-means) are limited to one thread. Peak memory per stage comes from the kernel's high-water mark, reset at each stage
(/proc/self/clear_refs); a stage's peak includes everything the process holds at its start.
"""
import argparse
import functools
import importlib.util
import logging
import pathlib
import sys
import tempfile
import time
import warnings

import joblib
import numpy as np
from threadpoolctl import threadpool_limits
from sklearn.cluster import KMeans
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.tree import DecisionTreeClassifier

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import synthetic  # noqa: E402

from vorn_core import DefaultRandomForestClassifier, Model, dataset_loader_from_pandas  # noqa: E402
from vorn_core.db import models  # noqa: E402

spec = importlib.util.spec_from_file_location("typical_road", ROOT / "examples" / "typical_road.py")
road = importlib.util.module_from_spec(spec)
spec.loader.exec_module(road)

TIMED = {RandomForestClassifier: ("fit", "predict", "predict_proba"),
         DecisionTreeClassifier: ("fit", "predict", "predict_proba"),
         LogisticRegression: ("fit", "predict", "predict_proba"),
         KMeans: ("fit", "fit_predict", "predict")}

# the whole road: clusters and levels
SEGMENTS = ["cluster_level", "feature_level"]
GIB = 1024 ** 3
STEPS = False


def tree():
    return Model(model_architecture=DecisionTreeClassifier(max_depth=4, random_state=4))


class Clock:
    """Seconds spent inside the timed methods, outermost calls only."""

    def __init__(self):
        self.depth, self.spent = 0, 0.0

    def wrap(self, cls, name):
        original = getattr(cls, name)  # possibly inherited: the wrapper shadows it on `cls`

        @functools.wraps(original)
        def timed(*args, **kwargs):
            if self.depth:
                return original(*args, **kwargs)
            self.depth += 1
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self.spent += time.perf_counter() - start
                self.depth -= 1

        setattr(cls, name, timed)


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    # 5: reset the peak resident set size to the current one
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


class Stages(logging.Handler):
    """Splits a road into stages by the pipelines' log lines and keeps, for each stage,
    its time, its fitting time, its peak resident memory and the memory held at its end."""

    # (logger name ends with, message) -> the stage that begins there
    MARKS = {("DataPipeline", "Starting pipeline"): "data pipeline",
             ("DebiasPipeline", "Start Phase IdentifyPipeline"): "identification",
             ("DebiasPipeline", "Start Phase RepairPipeline"): "repair",
             ("DebiasPipeline", "Completed Phase RepairPipeline"): "refit and metrics",
             ("EvaluateDebiasPipeline", "Starting pipeline"): "evaluation"}

    def __init__(self, clock):
        super().__init__(logging.INFO)
        self.clock, self.rows, self.current = clock, [], None
        self.steps_open, self.step_own, self.nested = [], {}, {}

    def enter(self, stage):
        now = time.perf_counter()
        if self.current is not None:
            name, start, fitting = self.current
            self.rows.append((name, now - start, self.clock.spent - fitting, status("VmHWM"), status("VmRSS")))
        self.current = None if stage is None else (stage, now, self.clock.spent)
        reset_peak()

    def emit(self, record):
        message = record.getMessage()
        if message.startswith(("Start step ", "Completed step ")):
            step = message.split(" ", 2)[2]
            if message.startswith("Start"):
                self.steps_open.append((step, time.perf_counter(), self.clock.spent))
            elif self.steps_open:
                _, start, fitting = self.steps_open.pop()
                own = (time.perf_counter() - start) - (self.clock.spent - fitting)
                for outer in self.steps_open:  # an enclosing step does not count this one again
                    self.nested[outer[0]] = self.nested.get(outer[0], 0.0) + own
                self.step_own[step] = self.step_own.get(step, 0.0) + own
        # the pipelines that the evaluation builds and runs belong to the evaluation
        if self.current is not None and self.current[0] == "evaluation":
            return
        for (logger, mark), stage in self.MARKS.items():
            if record.name.endswith("." + logger) and record.getMessage() == mark:
                self.enter(stage)


def predictions(result):
    dataset = result.data.store.dataset
    return [pipeline.model.predict(dataset.x_valid) for pipeline in (result.data, result.debias)]


def measure(title, n, make_model, make_identify_model, parallel=None, frame=None):
    """Runs one road; prints its figures and returns (total, predictions)."""
    if frame is None:
        frame = synthetic.make_table(n=n, seed=0, bias_level=("cat_1", 2))
    table, bias_params = frame
    clock = Clock()
    own = {(cls, name): cls.__dict__.get(name) for cls, names in TIMED.items() for name in names}
    for cls, name in own:
        clock.wrap(cls, name)
    stages = Stages(clock)
    logger = logging.getLogger("vorn_core")
    logger.addHandler(stages)
    try:
        with joblib.parallel_config(**(parallel or {})):
            start = time.perf_counter()
            stages.enter("loader")
            loader = dataset_loader_from_pandas(table, label=synthetic.LABEL, bias_params=bias_params,
                                                cat_col=synthetic.cat_cols(table), cont_col=synthetic.cont_cols(table))
            result = road.run_road(loader, group_def=SEGMENTS, group_threshold=1000, make_model=make_model,
                                   make_identify_model=make_identify_model)
            stages.enter(None)
            total = time.perf_counter() - start
    finally:
        logger.removeHandler(stages)
        for (cls, name), original in own.items():
            if original is None:
                delattr(cls, name)
            else:
                setattr(cls, name, original)
    states = {p.name: p.state.name for p in result[:5]}
    assert set(states.values()) == {"COMPLETE"}, states
    fitting = clock.spent
    library = total - fitting
    peak = max(row[3] for row in stages.rows)
    print(f"\n{title}: total {total:.2f} s; fitting {fitting:.2f} s; library's own {library:.2f} s "
          f"= {100 * library / total:.1f} %; peak RSS {peak / GIB:.2f} GB")
    print(f"  {'stage':<20}{'time s':>9}{'fitting s':>11}{'own s':>8}{'peak RSS GB':>13}{'RSS at end GB':>15}")
    for name, seconds, fit, hwm, rss in stages.rows:
        print(f"  {name:<20}{seconds:9.2f}{fit:11.2f}{seconds - fit:8.2f}{hwm / GIB:13.2f}{rss / GIB:15.2f}")
    if STEPS:
        print(f"  {'step (own time, all runs)':<52}{'own s':>8}")
        own_steps = {k: v - stages.nested.get(k, 0.0) for k, v in stages.step_own.items()}
        for step, seconds in sorted(own_steps.items(), key=lambda kv: -kv[1]):
            print(f"  {step:<52}{seconds:8.2f}")
    sys.stdout.flush()
    return total, predictions(result)


ROADS = {
    "1e5-tree": lambda: measure("1e5 rows, depth-4 tree", 100_000, tree, tree),
    "1e6-tree": lambda: measure("1e6 rows, depth-4 tree", 1_000_000, tree, tree),
}


def forests(n, parallel=False):
    frame = synthetic.make_table(n=n, seed=0, bias_level=("cat_1", 2))
    title = f"{n:.0e} rows, default forests"
    one, pred = measure(title, n, DefaultRandomForestClassifier, road.identify_model, frame=frame)
    if parallel:
        many, pred_many = measure(title + ', inside joblib.parallel_config(backend="threading", n_jobs=-1)', n,
                                  DefaultRandomForestClassifier, road.identify_model,
                                  parallel={"backend": "threading", "n_jobs": -1}, frame=frame)
        same = all(np.array_equal(a, b) for a, b in zip(pred, pred_many))
        print(f"\nparallel_config(backend='threading', n_jobs=-1) speed-up of the road: {one / many:.2f}x; "
              f"same predictions: {same}")
        assert same


ROADS["1e5-forests"] = lambda: forests(100_000, parallel=True)
ROADS["1e6-forests"] = lambda: forests(1_000_000)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--forests-1e6", action="store_true", help="also 1e6 rows with the default forests")
    parser.add_argument("--steps", action="store_true", help="also the library's own time per step class")
    parser.add_argument("--only", choices=sorted(ROADS), action="append", help="run only these roads")
    options = parser.parse_args()
    STEPS = options.steps
    names = options.only or ["1e5-tree", "1e6-tree", "1e5-forests"] + (["1e6-forests"] if options.forests_1e6 else [])

    logging.getLogger("vorn_core").setLevel(logging.INFO)  # the stages are read from the log lines
    logging.getLogger("vorn_core").propagate = False  # ... which are not printed
    warnings.simplefilter("ignore")
    # the pipelines' records go to a database of the benchmark's own
    models.set_dsn("sqlite:///" + str(pathlib.Path(tempfile.mkdtemp()) / "bench.db"))
    # k-means runs on OpenMP threads that wait busily: on a machine loaded by other work one
    # k-means fit takes 30 times as long as on one thread, which would drown every other figure
    with threadpool_limits(limits=1):
        for name in names:
            ROADS[name]()
