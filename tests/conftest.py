"""Shared fixtures for the data-layer tests, and for the pipeline tests a small
hand-made dataset, a stand-in pipeline for running single steps and an event
recorder."""
import logging
import pathlib
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split
from threadpoolctl import threadpool_limits

from vorn_core.biasparams import BiasParams
from vorn_core.dataset import Dataset
from vorn_core.db import events
from vorn_core.store import Store

# OpenMP pools (k-means) spin badly on a loaded machine: one thread keeps the
# suite's run time steady; results do not depend on the thread count.
threadpool_limits(1)

# The repository's copy, so that load_sample's copy in the package is compared with it.
GERMAN_CREDIT_CSV = str(pathlib.Path(__file__).resolve().parent.parent
                        / "src" / "vorn_core" / "sample_data" / "german_credit.csv")


@pytest.fixture
def small_df():
    """Ten rows; the protected column sits between features so that column
    removal by position is exercised."""
    return pd.DataFrame(
        {
            "age": [25, 32, 47, 51, 62, 23, 36, 44, 58, 29],
            "city": ["a", "b", "c", "a", "b", "c", "a", "b", "c", "a"],
            "sex": ["m", "f", "m", "f", "m", "f", "m", "f", "m", "f"],
            "income": [1.5, 2.0, 3.25, 0.5, 4.0, 2.5, 1.0, 3.0, 2.75, 1.25],
            "label": ["yes", "no", "yes", "yes", "no", "no", "yes", "no", "yes", "no"],
        }
    )


@pytest.fixture
def small_bias():
    return BiasParams(
        protected="sex",
        privileged="m",
        unprivileged="f",
        positive_outcome_label="yes",
        negative_outcome_label="no",
    )


@pytest.fixture(scope="session")
def _german_df_once():
    return pd.read_csv(GERMAN_CREDIT_CSV)


@pytest.fixture
def german_df(_german_df_once):
    # A fresh copy per test, so a test that checks the caller's frame is left
    # alone cannot be fooled by another test's changes.
    return _german_df_once.copy()


@pytest.fixture
def german_csv_path():
    return GERMAN_CREDIT_CSV


@pytest.fixture
def german_bias():
    return BiasParams(
        protected="sex",
        privileged="male",
        unprivileged="female",
        positive_outcome_label="good",
        negative_outcome_label="bad",
    )


def _reference_split(n, splits, seed):
    """Row positions of the train/valid/test parts, drawn with scikit-learn the
    way the library does: test first, then valid out of the remainder."""
    valid_ratio, test_ratio = splits[1], splits[2]
    if test_ratio == 0:
        train, valid = train_test_split(range(0, n), test_size=valid_ratio, random_state=seed)
        return tuple(train), tuple(valid), ()
    remainder, test = train_test_split(range(0, n), test_size=test_ratio, random_state=seed)
    train, valid = train_test_split(
        remainder, test_size=valid_ratio / (1 - test_ratio), random_state=seed
    )
    return tuple(train), tuple(valid), tuple(test)


@pytest.fixture
def reference_split():
    return _reference_split


@pytest.fixture
def bias_params():
    return BiasParams(
        protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0
    )


def make_dataset(n_train=40, n_valid=20, seed=0, cont_col=("income", "age")):
    """Three features: a float income, an integer city code and an integer age."""
    rng = np.random.default_rng(seed)

    def rows(n):
        x = np.column_stack(
            [rng.normal(50.0, 10.0, n).round(2), rng.integers(0, 3, n), rng.integers(18, 70, n)]
        ).astype(float)
        y = (x[:, 0] + rng.normal(0, 5, n) > 50).astype(int)
        protected = rng.integers(0, 2, n)
        return x, y, protected

    x_train, y_train, p_train = rows(n_train)
    x_valid, y_valid, p_valid = rows(n_valid)
    col = {
        "features_col": np.array(["income", "city", "age"]),
        "cat_col": ["city"],
        "cont_col": None if cont_col is None else list(cont_col),
    }
    return Dataset(
        x_train=x_train, y_train=y_train, protected_train=p_train,
        x_valid=x_valid, y_valid=y_valid, protected_valid=p_valid,
        col=col, history=[], name="small",
    )


@pytest.fixture
def dataset():
    return make_dataset()


@pytest.fixture
def log():
    return logging.getLogger("vorn_core.tests")


@pytest.fixture
def run_on():
    """A stand-in for the pipeline a step runs in: a store holding `fields`, a
    model (read directly and through get_model())."""

    def make(model=None, **fields):
        store = Store()
        for k, v in fields.items():
            setattr(store, k, v)
        pipeline = types.SimpleNamespace(store=store, model=model)
        pipeline.get_model = lambda: pipeline.model
        return pipeline

    return make


@pytest.fixture
def raised_events():
    """Records (event, pipeline) for the data pipeline's two events."""
    seen = []
    handlers = {}
    for event in (events.Events.DATA_PIPELINE_CREATED, events.Events.DATA_PIPELINE_RUN):
        handlers[event] = lambda p, event=event: seen.append((event, p))
        events.register_handler(event, handlers[event])
    yield seen
    for event, handler in handlers.items():
        events.EVENT_HANDLERS[event].remove(handler)


@pytest.fixture
def fresh_python():
    """Runs code in a new interpreter (imports and logging set-up happen anew) and returns its output."""
    import subprocess
    import sys

    def run(code):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        return out.stdout

    return run
