"""Shared fixtures: a small hand-made dataset, its bias parameters, a stand-in
pipeline for running single steps, and an event recorder."""
import logging
import types

import numpy as np
import pytest

from vorn_core.biasparams import BiasParams
from vorn_core.dataset import Dataset
from vorn_core.db import events
from vorn_core.store import Store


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
