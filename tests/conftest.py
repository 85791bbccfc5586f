"""Shared fixtures for the data-layer tests, and for the pipeline tests a small
hand-made dataset, a stand-in pipeline for running single steps and an event
recorder."""
import logging
import os
import pathlib
import shutil
import sys
import tempfile
import types
import uuid

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split
from threadpoolctl import threadpool_limits

from vorn_core.biasparams import BiasParams
from vorn_core.dataset import Dataset
from vorn_core.db import events, models
from vorn_core.store import Store

# Every pipeline built in the tests is recorded through the persistence
# handlers: keep those records in a temporary database, never in the default
# file beside the installed package.
_TEST_DB_DIR = tempfile.mkdtemp(prefix="vorn-tests-")
models.set_dsn(f"sqlite:///{_TEST_DB_DIR}/vorn.db")


def pytest_unconfigure(config):
    shutil.rmtree(_TEST_DB_DIR, ignore_errors=True)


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


@pytest.fixture(name="make_dataset")
def make_dataset_fixture():
    """The dataset builder itself, for tests that need other columns."""
    return make_dataset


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


# The default database file, read lexically as SQLite opens it.
DEFAULT_DB_FILE = pathlib.Path(os.path.normpath(str(models.DEFAULT_DB_PATH)))


@pytest.fixture
def fresh_python():
    """Runs code in a new interpreter (imports and logging set-up happen anew) and returns its output.
    Code that stores pipelines must point set_dsn at a temporary file first: a run that creates the
    default database beside the installed package fails."""
    import subprocess
    import sys

    def run(code):
        existed = DEFAULT_DB_FILE.exists()
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        if not existed and DEFAULT_DB_FILE.exists():
            DEFAULT_DB_FILE.unlink()
            pytest.fail(f"the code wrote the default database {DEFAULT_DB_FILE}")
        assert out.returncode == 0, out.stderr
        return out.stdout

    return run


# ---------------------------------------------------------------- databases

POSTGRES_DSN_VARIABLE = "VORN_TEST_POSTGRES_DSN"


@pytest.fixture(scope="session")
def postgres_server():
    """Connection string of a PostgreSQL server: the one CI started (given in
    VORN_TEST_POSTGRES_DSN), else a throwaway one started here."""
    given = os.environ.get(POSTGRES_DSN_VARIABLE)
    try:
        import psycopg2  # noqa: F401
    except ImportError:
        pytest.skip("PostgreSQL cases skipped: the driver psycopg2 is not installed")
    if given:
        yield given
        return
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    import pgserver

    # not under pytest's own folder, which the server's user may not enter
    workdir = tempfile.mkdtemp(prefix="vorn-postgres-")
    try:
        dsn = pgserver.start(workdir)
    except Exception as exc:  # noqa: BLE001 - any failure means no server
        pgserver.stop(workdir)
        shutil.rmtree(workdir, ignore_errors=True)
        pytest.skip(f"PostgreSQL cases skipped: no server could be started ({exc})")
    yield dsn
    pgserver.stop(workdir)
    shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture
def postgres_database(postgres_server):
    """A new, empty database on the server; dropped afterwards."""
    import sqlalchemy as sa

    name = "vorn_test_" + uuid.uuid4().hex[:12]
    admin = sa.create_engine(postgres_server, isolation_level="AUTOCOMMIT")
    with admin.connect() as conn:
        conn.execute(sa.text(f'CREATE DATABASE "{name}"'))
    url = sa.engine.make_url(postgres_server).set(database=name)
    yield url.render_as_string(hide_password=False)
    with admin.connect() as conn:
        conn.execute(sa.text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))
    admin.dispose()


def _use_database(monkeypatch, dsn):
    """Points the models module at `dsn` as if the process had just started."""
    monkeypatch.setattr(models, "_dsn", dsn)
    monkeypatch.setattr(models, "_engine", None)
    monkeypatch.setattr(models, "_Session", None)


def _release_database():
    if models._Session is not None:
        models._Session.remove()
    if models._engine is not None:
        models._engine.dispose()


@pytest.fixture(params=["sqlite", "postgresql"])
def db(request, monkeypatch, tmp_path):
    """The models module on a new, unconnected database: an SQLite file, then a
    PostgreSQL database. Yields the connection string."""
    if request.param == "sqlite":
        dsn = f"sqlite:///{tmp_path}/vorn.db"
    else:
        dsn = request.getfixturevalue("postgres_database")
    _use_database(monkeypatch, dsn)
    yield dsn
    _release_database()


@pytest.fixture
def sqlite_db(monkeypatch, tmp_path):
    """The models module on a new SQLite file; yields the file's path."""
    path = tmp_path / "vorn.db"
    _use_database(monkeypatch, f"sqlite:///{path}")
    yield path
    _release_database()
