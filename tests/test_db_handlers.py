"""Persistence handlers: pipeline records written when pipelines are built and
updated, with one metrics row per list entry, after each run."""
import datetime
import getpass
import inspect
import json
import subprocess
import sys
import types

import numpy as np
import pytest
import sqlalchemy as sa

import vorn_core
import vorn_core.metrics as m
from vorn_core import EncodeLabels, Model, dataset_loader_from_pandas
from vorn_core.db import handlers, models
from vorn_core.db.events import EVENT_HANDLERS, Events, handle_event
from vorn_core.db.serializer import json_serializer
from vorn_core.db.models import DatasetLoaderRecord, MetricsRecord, PipelineRecord, PipelineType
from vorn_core.pipeline import Pipeline, PipelineState, Step
from vorn_core.pipelines import DataPipeline

REGISTRATIONS = [
    (Events.DATA_PIPELINE_CREATED, "store_data_pipeline_created"),
    (Events.DATA_PIPELINE_RUN, "record_pipeline_run"),
    (Events.IDENTIFY_PIPELINE_CREATED, "store_identify_pipeline_created"),
    (Events.IDENTIFY_PIPELINE_RUN, "record_pipeline_run"),
    (Events.REPAIR_PIPELINE_CREATED, "store_repair_pipeline_created"),
    (Events.REPAIR_PIPELINE_RUN, "record_pipeline_run"),
]


class Majority:
    def __init__(self, fail=False):
        self.fail = fail

    def fit(self, x, y):
        if self.fail:
            raise RuntimeError("cannot fit")
        self.value = int(np.bincount(np.asarray(y, dtype=int)).argmax())
        return self

    def predict(self, x):
        return np.full(len(x), self.value)


def quick_model(fail=False):
    return Model(model_architecture=Majority(fail))


@pytest.fixture
def loader(small_df, small_bias):
    return dataset_loader_from_pandas(small_df, label="label", bias_params=small_bias, transforms=[EncodeLabels])


class Listed(Pipeline):
    """A pipeline with fixed metric lists, raising the events of `kind`."""

    def __init__(self, kind="IDENTIFY", computed=(), diff=(), protected=(), fail=False, parent_id=None):
        self.kind = kind
        self.lists = [list(computed), list(diff), list(protected)]
        self.fail = fail
        fails = fail

        class Work(Step):
            def execute(self, log, pipeline, **kwargs):
                if fails:
                    raise RuntimeError("step failed")

        super().__init__(name=f"{kind.lower()}-stand-in", steps=[Work()])
        self.parent_id = parent_id
        handle_event(Events[f"{kind}_PIPELINE_CREATED"], self)

    def run(self):
        super().run()
        handle_event(Events[f"{self.kind}_PIPELINE_RUN"], self)

    def get_metrics_for_pipeline(self):
        return self.lists[0]

    def get_diff_metrics(self):
        return self.lists[1]

    def get_protected_metrics(self):
        return self.lists[2]


def record_of(p):
    session = models.get_session()
    session.expire_all()
    return session.get(PipelineRecord, p.id)


def metric_rows(p):
    session = models.get_session()
    rows = session.query(MetricsRecord).filter(MetricsRecord.pipeline_id == p.id).order_by(MetricsRecord.id)
    return [(r.kind, r.result) for r in rows]


# ---------------------------------------------------------------- registration


def test_module_surface():
    assert handlers.__all__ == ["startup"]
    assert handlers.vorn_core is vorn_core and handlers.DataPipeline is DataPipeline
    assert handlers.datetime is datetime
    assert handlers.startup.__doc__ is None and inspect.signature(handlers.startup).parameters == {}
    assert handlers.store_data_pipeline_created.__doc__ == "When a data pipeline is created"
    assert handlers.store_identify_pipeline_created.__doc__ == "Store details of a newly created identify pipeline"
    assert handlers.store_repair_pipeline_created.__doc__ == "Store details of a newly created repair pipeline"
    for event, name in REGISTRATIONS:
        assert EVENT_HANDLERS[event].count(getattr(handlers, name)) == 1


def test_import_registers_each_handler_once(fresh_python):
    code = (
        "import importlib, vorn_core\n"
        "importlib.import_module('vorn_core')\n"
        "from vorn_core.db import handlers\n"
        "from vorn_core.db.events import EVENT_HANDLERS, Events\n"
        f"expected = {[(e.name, n) for e, n in REGISTRATIONS]!r}\n"
        "for name, handler in expected:\n"
        "    assert EVENT_HANDLERS[Events[name]] == [getattr(handlers, handler)], name\n"
        "assert len(EVENT_HANDLERS) == 6\n"
        "from vorn_core.db import models\n"
        "assert models._engine is None\n"
        "print('ok')\n"
    )
    assert fresh_python(code).strip() == "ok"


def test_startup_again_changes_nothing(sqlite_db, monkeypatch, dataset, bias_params):
    for event in Events:  # restored afterwards, whatever startup did
        monkeypatch.setitem(EVENT_HANDLERS, event, list(EVENT_HANDLERS[event]))
    before = {e: list(EVENT_HANDLERS[e]) for e in Events}
    assert vorn_core.startup() is None and handlers.startup() is None
    assert {e: list(EVENT_HANDLERS[e]) for e in Events} == before
    p = DataPipeline(dataset=dataset, bias_params=bias_params, model=quick_model())
    assert models.get_session().query(PipelineRecord).filter(PipelineRecord.id == p.id).count() == 1
    # a handler taken out is put back once
    EVENT_HANDLERS[Events.IDENTIFY_PIPELINE_RUN].clear()
    vorn_core.startup()
    vorn_core.startup()
    assert EVENT_HANDLERS[Events.IDENTIFY_PIPELINE_RUN] == [handlers.record_pipeline_run]


# ---------------------------------------------------------------- created events


def test_data_pipeline_records_its_loader(db, loader):
    p = DataPipeline(dataset_loader=loader, model=quick_model(), metrics=[m.accuracy])
    again = DataPipeline(dataset_loader=loader, model=quick_model(), metrics=[m.accuracy])
    assert isinstance(p.id, int) and again.id != p.id
    record = record_of(p)
    assert (record.name, record.type, record.state) == ("DataPipeline", PipelineType.DATA, PipelineState.IDLE)
    assert (record.parent_id, record.start_date, record.last_modified_date) == (None, None, None)
    assert record.project.name == "Default Project"
    loader_record, = record.datasets
    assert (loader_record.label, loader_record.test_splits) == ("label", [0.6, 0.2, 0.2])
    params, = loader_record.bias_params
    bp = loader.bias_params
    assert (params.protected, params.privileged, params.unprivileged) == (bp.protected, bp.privileged,
                                                                          bp.unprivileged)
    assert (params.positive_outcome_label, params.negative_outcome_label) == (
        str(bp.positive_outcome_label), str(bp.negative_outcome_label))


def test_data_pipeline_from_a_dataset_has_no_loader_record(db, dataset, bias_params):
    p = DataPipeline(dataset=dataset, bias_params=bias_params, model=quick_model())
    assert record_of(p).datasets == []
    assert models.get_session().query(DatasetLoaderRecord).count() == 0


@pytest.mark.parametrize("kind", ["IDENTIFY", "REPAIR"])
def test_identify_and_repair_records(db, kind):
    p = Listed(kind, parent_id=7)
    record = record_of(p)
    assert (record.type, record.name, record.parent_id) == (PipelineType[kind], p.name, None)


def test_caller_text_is_stored_as_data(db, monkeypatch):
    name = "p'); DROP TABLE pipeline; --"
    monkeypatch.setattr(getpass, "getuser", lambda: "o'brien\"; DELETE FROM project; --")
    p = Pipeline(name, steps=[])
    handlers.store_pipeline(p, PipelineType.DATA)
    record = record_of(p)
    assert record.name == name and record.project.owner.username.startswith("o'brien")
    assert sa.inspect(models.get_engine()).has_table("pipeline")


def test_failed_store_leaves_the_constructor_and_writes_nothing(db, dataset, small_bias):
    bad = types.SimpleNamespace(initial_dataset=dataset, bias_params=small_bias, label="label",
                                splits=[np.bool_(True)])
    with pytest.raises(sa.exc.StatementError, match="not JSON serializable"):
        DataPipeline(dataset_loader=bad, model=quick_model())
    session = models.get_session()
    assert session.query(PipelineRecord).count() == 0 and session.query(DatasetLoaderRecord).count() == 0


# ---------------------------------------------------------------- run events


def test_runs_store_every_entry_in_kind_order(db, loader):
    p = DataPipeline(dataset_loader=loader, model=quick_model(),
                     metrics=[m.accuracy, m.demographic_parity, m.equal_opportunity])
    p.run()
    first = metric_rows(p)
    kinds = [k for k, _ in first]
    assert kinds == ["computed"] * 2 + ["diff"] * 2 + ["protected"] * 3
    entries = p.get_metrics_for_pipeline() + p.get_diff_metrics() + p.get_protected_metrics()
    assert [r for _, r in first] == [json.loads(json_serializer(e)) for e in entries]
    record = record_of(p)
    assert record.state is PipelineState.COMPLETE
    first_start, first_modified = record.start_date, record.last_modified_date
    assert first_start == p.start_date and first_modified >= first_start

    p.run()  # the lists grow by seven: every entry is stored again
    assert len(metric_rows(p)) == 7 + 14
    record = record_of(p)
    assert record.start_date == p.start_date > first_start and record.last_modified_date > first_modified


def test_failed_run_is_stored_as_failed(db, loader):
    p = DataPipeline(dataset_loader=loader, model=quick_model(fail=True), metrics=[m.accuracy])
    p.run()
    record = record_of(p)
    assert p.state is PipelineState.FAILED and record.state is PipelineState.FAILED
    assert record.start_date == p.start_date and metric_rows(p) == []


def test_run_with_empty_lists_and_parents(db):
    p = Listed("REPAIR")
    p.run()
    record = record_of(p)
    assert (record.parent_id, record.state, metric_rows(p)) == (None, PipelineState.COMPLETE, [])
    assert record.start_date == p.start_date and record.last_modified_date is not None
    parent = Listed("IDENTIFY")
    p.parent_id = parent.id
    p.run()
    assert record_of(p).parent_id == parent.id
    for missing in (None, 0):  # a stored parent is never cleared
        p.parent_id = missing
        p.run()
        assert record_of(p).parent_id == parent.id
    assert record_of(parent).children[0].id == p.id


@pytest.mark.parametrize("pipeline_id", [None, 10**6])
def test_run_without_a_record_changes_nothing(db, pipeline_id):
    p = Listed("IDENTIFY", computed=[{"accuracy": 1.0}])
    p.id = pipeline_id
    with pytest.raises(AttributeError, match="start_date"):
        p.run()
    assert models.get_session().query(MetricsRecord).count() == 0


def test_getter_failure_stores_nothing_of_the_run(db):
    p = Listed("IDENTIFY", computed=[{"accuracy": 1.0}])

    def missing():
        raise AttributeError("diff_metrics")

    p.get_diff_metrics = missing
    with pytest.raises(AttributeError, match="diff_metrics"):
        p.run()
    record = record_of(p)
    assert (record.start_date, record.last_modified_date, record.state) == (None, None, PipelineState.IDLE)
    assert metric_rows(p) == []


def test_unserialisable_entry_stores_nothing_of_the_run(db):
    parent = Listed("DATA")
    p = Listed("IDENTIFY", computed=[{"accuracy": 1.0}], diff=[{"accuracy": np.array([1.0])}], parent_id=parent.id)
    with pytest.raises(sa.exc.StatementError):
        p.run()
    record = record_of(p)
    assert (record.start_date, record.parent_id, record.state) == (None, None, PipelineState.IDLE)
    assert metric_rows(p) == []
    # the failure was not left in the thread's session
    p.lists[1] = [{"accuracy": np.float32(0.5)}]
    p.run()
    assert [r for _, r in metric_rows(p)] == [{"accuracy": 1.0}, {"accuracy": 0.5}]


def test_failing_phase_handler_marks_the_outer_pipeline_failed(db):
    phase = Listed("IDENTIFY")
    phase.id = None  # its run handler fails
    outer = Pipeline("outer", steps=[phase])
    outer.id = 5
    outer.run()
    assert outer.state is PipelineState.FAILED and phase.state is PipelineState.COMPLETE


# ---------------------------------------------------------------- several processes

STARTER = """
import os, sys, time
import sqlalchemy as sa
import vorn_core
from vorn_core.db import handlers, models
from vorn_core.pipeline import Pipeline
models.set_dsn(sys.argv[1])
# slow between finding no user or project and storing it: every process that
# looked before the first one stored its row would otherwise make its own
for cls in (models.User, models.ProjectRecord):
    sa.event.listen(cls, "init", lambda *args: time.sleep(0.3))
while not os.path.exists(sys.argv[2]):
    time.sleep(0.005)
p = Pipeline("p" + sys.argv[3], steps=[])
handlers.store_pipeline(p, models.PipelineType.DATA)
print(p.id)
"""


# "versioned": a database that an earlier version left with its tables and version row only
@pytest.mark.parametrize("start", ["new", "versioned"])
def test_processes_starting_at_once_share_one_user_and_project(db, tmp_path, dataset, bias_params, start):
    if start == "versioned":
        engine = sa.create_engine(db)
        models.Base.metadata.create_all(engine)
        with sa.orm.Session(engine) as session:
            session.add(models.SchemaVersion(version=1))
            session.commit()
        engine.dispose()
    go = tmp_path / "go"
    procs = [subprocess.Popen([sys.executable, "-c", STARTER, db, str(go), str(i)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for i in range(8)]
    go.touch()
    results = [p.communicate(timeout=120) for p in procs]
    assert [p.returncode for p in procs] == [0] * 8, [err for _, err in results]
    assert sorted(int(out) for out, _ in results) == list(range(1, 9))
    later = DataPipeline(dataset=dataset, bias_params=bias_params, model=quick_model())
    assert later.id == 9
    session = models.get_session()
    assert session.query(models.SchemaVersion).count() == 1
    user, = session.query(models.User).all()
    project, = session.query(models.ProjectRecord).all()
    assert project.owner is user and user.username == getpass.getuser()
    assert [r.project_id for r in session.query(PipelineRecord)] == [project.id] * 9


# ---------------------------------------------------------------- the whole road


# scikit-learn 1.3 warns that k-means' default n_init will change
@pytest.mark.filterwarnings("ignore:The default value of `n_init`:FutureWarning")
def test_whole_road_on_german_credit_is_recorded(db, german_df, german_bias):
    from sklearn.tree import DecisionTreeClassifier

    from vorn_core import (DebiasPipeline, EvaluateDebiasPipeline, IdentifyBiasedSegmentPipeline,
                           RepairSegmentPipeline)

    def tree():
        return Model(model_architecture=DecisionTreeClassifier(max_depth=4, random_state=0))

    loader = dataset_loader_from_pandas(german_df, label="class", bias_params=german_bias, transforms=[EncodeLabels])
    data = DataPipeline(dataset_loader=loader, model=tree(), metrics=[m.accuracy, m.demographic_parity])
    data.run()
    identify = IdentifyBiasedSegmentPipeline(data, identify_model=tree(), nr_clusters=3)
    repair = RepairSegmentPipeline(identify)
    debias = DebiasPipeline(data, model=tree(), metrics=[m.accuracy], identify_pipeline=identify,
                            repair_pipeline=repair)
    debias.run()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluation.run()
    pipelines = [data, identify, repair]

    session = models.get_session()
    records = session.query(PipelineRecord).order_by(PipelineRecord.id).all()
    assert [(r.id, r.type) for r in records[:3]] == [
        (data.id, PipelineType.DATA), (identify.id, PipelineType.IDENTIFY), (repair.id, PipelineType.REPAIR)]
    # each record holds its pipeline's outcome, a failed run included
    assert [r.state for r in records[:3]] == [p.state for p in pipelines]
    assert all(r.start_date == p.start_date for r, p in zip(records, pipelines))
    assert (records[1].parent_id, records[2].parent_id) == (data.id, identify.id)
    loader_record, = records[0].datasets
    assert (loader_record.label, loader_record.test_splits) == ("class", [0.6, 0.2, 0.2])
    params, = loader_record.bias_params
    assert (params.protected, params.positive_outcome_label) == ("sex", str(loader.bias_params.positive_outcome_label))

    def rows(record):
        return session.query(MetricsRecord).filter_by(pipeline_id=record.id).count()

    # one row per list entry per run: accuracy overall and per group, demographic parity in all three
    assert rows(records[0]) == 5 and rows(records[2]) == 0
    # the evaluation built and ran one more data pipeline and ran the identify pipeline again,
    # on that pipeline's lists (5 entries at each of its two runs)
    assert evaluation.state is PipelineState.COMPLETE
    assert [r.type for r in records[3:]] == [PipelineType.DATA] and records[3].datasets == []
    assert rows(records[3]) == 5 and rows(records[1]) == 5 + 5
    assert all(r.state is PipelineState.COMPLETE for r in records)
