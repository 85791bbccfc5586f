"""The whole typical road (data pipeline, identification, repair, debias with the
prediction changes, evaluation) on German credit and on a 1e5-row synthetic table.

Prints the total time of each road and the time spent inside the estimators' fit and
predict and inside k-means (the libraries' work); the rest is the library's own share,
which should stay under 10 % of the total. Nested calls (a forest's trees) are counted
once, in the outermost call.
"""
import functools
import importlib.util
import logging
import pathlib
import sys
import tempfile
import time
import warnings

from sklearn.cluster import KMeans
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import synthetic  # noqa: E402

from vorn_core import dataset_loader_from_pandas  # noqa: E402
from vorn_core.db import models  # noqa: E402

spec = importlib.util.spec_from_file_location("typical_road", ROOT / "examples" / "typical_road.py")
road = importlib.util.module_from_spec(spec)
spec.loader.exec_module(road)

TIMED = {RandomForestClassifier: ("fit", "predict", "predict_proba"),
         LogisticRegression: ("fit", "predict", "predict_proba"),
         KMeans: ("fit", "fit_predict", "predict")}


class Clock:
    """Seconds spent inside the timed methods, per kind, outermost calls only."""

    def __init__(self):
        self.depth, self.spent = 0, {"estimators": 0.0, "k-means": 0.0}

    def wrap(self, cls, name):
        original = getattr(cls, name)  # possibly inherited: the wrapper shadows it on `cls`
        kind = "k-means" if cls is KMeans else "estimators"

        @functools.wraps(original)
        def timed(*args, **kwargs):
            if self.depth:
                return original(*args, **kwargs)
            self.depth += 1
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self.spent[kind] += time.perf_counter() - start
                self.depth -= 1

        setattr(cls, name, timed)


# the whole road: clusters and levels
SEGMENTS = ["cluster_level", "feature_level"]


def measure(title, make_loader, **road_options):
    clock = Clock()
    own = {(cls, name): cls.__dict__.get(name) for cls, names in TIMED.items() for name in names}
    for cls, name in own:
        clock.wrap(cls, name)
    try:
        start = time.perf_counter()
        result = road.run_road(make_loader(), group_def=SEGMENTS, **road_options)
        total = time.perf_counter() - start
    finally:
        for (cls, name), original in own.items():
            if original is None:
                delattr(cls, name)
            else:
                setattr(cls, name, original)
    states = {p.name: p.state.name for p in result[:5]}
    assert set(states.values()) == {"COMPLETE"}, states
    library = total - sum(clock.spent.values())
    print(f"{title}: total {total:.2f} s; estimators {clock.spent['estimators']:.2f} s, "
          f"k-means {clock.spent['k-means']:.2f} s; library's own {library:.2f} s = {100 * library / total:.1f} %")


def synthetic_loader(n):
    frame, bias_params = synthetic.make_table(n=n, seed=0, bias_level=("cat_1", 2))
    return lambda: dataset_loader_from_pandas(frame, label=synthetic.LABEL, bias_params=bias_params,
                                              cat_col=synthetic.cat_cols(frame), cont_col=synthetic.cont_cols(frame))


if __name__ == "__main__":
    logging.getLogger("vorn_core").setLevel(logging.ERROR)  # the road's warnings are known
    warnings.simplefilter("ignore")
    # the pipelines' records go to a database of the benchmark's own
    models.set_dsn("sqlite:///" + str(pathlib.Path(tempfile.mkdtemp()) / "bench.db"))
    measure("German credit (1000 rows)", road.german_credit)
    measure("synthetic (100000 rows)", synthetic_loader(100_000), group_threshold=1000)
