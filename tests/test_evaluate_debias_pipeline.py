"""EvaluateDebiasPipeline and EvaluateSourcesBiasStep (with stand-in identify and
repair pipelines): construction, the evaluation run, its failures and getters."""
import copy
import inspect
import logging

import numpy as np
import pytest
import sklearn.base
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.tree import DecisionTreeClassifier

import vorn_core.metrics as m
import vorn_core.pipelines.debias_pipeline as debias_module
from conftest import make_dataset
from standins import TABLES, Identify, Repair, tree
from vorn_core.db.events import Events
from vorn_core.model import Model
from vorn_core.pipeline import PipelineState
from vorn_core.pipelines import DataPipeline, DebiasPipeline, EvaluateDebiasPipeline, EvaluateSourcesBiasStep
from vorn_core.store import Store

FIELDS = ("segment_labels", "all_segment_labels", "repaired_datasets", *TABLES[:2], "sampling_dataframe_clean",
          "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final", "issues_summary")
GETTERS = {"issues_dataframe_final": "issues_dataframe_final", "corr_dataframe_clean": "corr_dataframe_clean",
           "proxy_dataframe_clean": "proxy_dataframe_clean", "profiler_dataframe_clean": "profiler_dataframe_clean",
           "profiler_dataframe_top5": "profiler_dataframe_top5", "profiler_issues_summary": "issues_summary"}


@pytest.fixture
def data_pipeline(bias_params):
    p = DataPipeline(dataset=make_dataset(n_train=60, n_valid=30), bias_params=bias_params, model=tree(),
                     metrics=[m.accuracy])
    p.run()
    return p


@pytest.fixture
def debiased(data_pipeline):
    p = DebiasPipeline(data_pipeline, model=tree(), identify_pipeline=Identify(data_pipeline),
                       repair_pipeline=Repair(data_pipeline))
    p.run()
    return p


def own_fields(evaluation):
    return {f: evaluation.store._db[f] for f in FIELDS}


# ---------------------------------------------------------------- constructor

@pytest.mark.parametrize("debias", [None, 0, []])
def test_a_debias_pipeline_is_required(debias):
    with pytest.raises(ValueError, match="^The debias_pipeline parameter cannot be None$"):
        EvaluateDebiasPipeline(debias_pipeline=debias)


def test_construction(debiased, data_pipeline):
    sig = inspect.signature(EvaluateDebiasPipeline)
    assert list(sig.parameters) == ["data_pipeline", "debias_pipeline", "identify_pipeline", "name", "steps",
                                    "store", "random_seed"]
    assert sig.parameters["debias_pipeline"].annotation is DebiasPipeline
    debiased.id = 12  # no handler records a debias pipeline: as a caller might set it
    e = EvaluateDebiasPipeline(debias_pipeline=debiased, steps=["ignored"])
    assert e.data_pipeline is data_pipeline and e.identify_pipeline is debiased.identify_pipeline
    assert (e.name, e.random_seed, e.parent_id, e.state) == ("EvaluateDebiasPipeline", 4, 12, PipelineState.IDLE)
    assert len(e.steps) == 1 and type(e.steps[0]) is EvaluateSourcesBiasStep
    assert sig.parameters["steps"].default == []
    assert own_fields(e) == dict.fromkeys(FIELDS, [])
    assert len({id(v) for v in own_fields(e).values()}) == 10
    assert e.get_identify_segment_all_labels() == [] and e.get_identify_segment_labels() == []
    with pytest.raises(ValueError) as info:
        e.get_identify_segment_by_label("a")
    assert info.value.args == ("a", " not in the segments definedby the identify method")
    assert e.init_steps() is None and e.auto_debias() is None


# ---------------------------------------------------------------- the evaluation run

def test_evaluation_reports_before_and_after(debiased, data_pipeline, raised_events):
    first = data_pipeline.store.repaired_datasets[0]
    data_pipeline.store.repaired_datasets.append(make_dataset(n_train=5, n_valid=30))  # the first one is used
    e = EvaluateDebiasPipeline(debias_pipeline=debiased)
    e.run()
    assert e.state is PipelineState.COMPLETE

    for getter, field in GETTERS.items():
        after, initial = getattr(e, f"get_{getter}_after_repair")(), getattr(e, f"get_{getter}_initial_debias")()
        assert initial is debiased.store._db[field]
        assert after is e.store._db[field] and after is not initial
        assert after["rows"].tolist() == [len(first.y_train)]  # identified on the first repaired dataset
    assert e.get_identify_segment_labels()[0].shape == (len(first.y_train),)
    assert e.get_identify_segment_all_labels() == [0, 1]
    assert e.store.repaired_datasets == []  # the new data pipeline's own list

    # one more data pipeline, built and run on the first repaired dataset
    new = [p for ev, p in raised_events if ev is Events.DATA_PIPELINE_CREATED]
    assert len(new) == 1 and new[0].store.dataset is first
    assert new[0].store.bias_params is data_pipeline.store.bias_params and new[0].metrics is data_pipeline.metrics
    assert e.identify_pipeline.store is not debiased.store

    # the dataset and bias parameters that the evaluation worked with
    assert e.get_dataset() is first and e.get_debias_params_all() is data_pipeline.store.bias_params
    x, y, prot = e.get_identify_segment_by_label(1)
    mask = e.store.segment_labels[1]
    np.testing.assert_array_equal(x, first.x_train[mask])
    np.testing.assert_array_equal(prot, first.protected_train[mask])


def test_the_callers_models_are_left_as_they_were(debiased, data_pipeline):
    valid = data_pipeline.store.dataset.x_valid
    base_model, debias_model = data_pipeline.model, debiased.model
    before = (base_model.predict(valid), debias_model.predict(valid))
    fits = (base_model.model_fitted, debias_model.model_fitted)
    EvaluateDebiasPipeline(debias_pipeline=debiased).run()
    np.testing.assert_array_equal(base_model.predict(valid), before[0])
    np.testing.assert_array_equal(debias_model.predict(valid), before[1])
    assert (base_model.model_fitted, debias_model.model_fitted) == fits


def test_one_model_object_in_both_pipelines_is_copied_for_each(data_pipeline):
    shared = data_pipeline.model
    p = DebiasPipeline(data_pipeline, model=shared, identify_pipeline=Identify(data_pipeline),
                       repair_pipeline=Repair(data_pipeline))
    p.run()
    fitted = shared.model_fitted
    e = EvaluateDebiasPipeline(debias_pipeline=p)
    e.run()
    assert e.state is PipelineState.COMPLETE and shared.model_fitted is fitted


class MeanCut:
    """Not a scikit-learn estimator: predicts 1 above the mean first feature."""

    def fit(self, x, y):
        self.cut = float(np.mean(x[:, 0]))
        return self

    def predict(self, x):
        return (x[:, 0] > self.cut).astype(int)


class FitOnce(Model):
    """A wrapper whose fit depends on its estimator's state: it fits an unfitted one only."""

    def fit(self, x, y):
        if not hasattr(self.model_architecture, "tree_"):
            Model.fit(self, x, y)


@pytest.mark.parametrize("make, cloned", [
    (lambda: Model(model_architecture=DecisionTreeClassifier(max_depth=3, random_state=0)), True),
    (lambda: Model(model_architecture=LogisticRegression(random_state=0)), True),
    # its refit keeps the trees it has: an unfitted copy would grow new ones
    (lambda: Model(model_architecture=RandomForestClassifier(n_estimators=3, warm_start=True, random_state=0)), False),
    (lambda: Model(model_architecture=MeanCut()), False),
    (lambda: FitOnce(model_architecture=DecisionTreeClassifier(max_depth=3, random_state=0)), False),
], ids=["tree", "logistic", "warm_start", "not_sklearn", "own_fit"])
def test_the_evaluation_refits_copies_as_deep_copies_would(make, cloned, bias_params, monkeypatch, caplog):
    data = DataPipeline(dataset=make_dataset(n_train=60, n_valid=30), bias_params=bias_params, model=make(),
                        metrics=[m.accuracy])
    data.run()
    debias = DebiasPipeline(data, model=make(), identify_pipeline=Identify(data), repair_pipeline=Repair(data))
    debias.run()
    repaired, valid = data.store.repaired_datasets[0], data.store.dataset.x_valid
    expected = []
    for model in (data.model, debias.model):
        reference = copy.deepcopy(model)
        reference.fit(repaired.x_train, repaired.y_train)
        expected.append(reference.predict(valid))
    before = [model.predict(valid) for model in (data.model, debias.model)]

    made, clones = [], []
    for name in ("DataPipeline", "DebiasPipeline"):
        monkeypatch.setattr(debias_module, name, lambda *a, cls=getattr(debias_module, name), **kw: made.append(
            cls(*a, **kw)) or made[-1])
    real_clone = sklearn.base.clone

    def counted_clone(estimator, **kw):
        if hasattr(estimator, "fit"):  # clone also clones each parameter through this name
            clones.append(estimator)
        return real_clone(estimator, **kw)

    monkeypatch.setattr(sklearn.base, "clone", counted_clone)
    with caplog.at_level(logging.INFO):
        EvaluateDebiasPipeline(debias_pipeline=debias).run()
    messages = [r.getMessage() for r in caplog.records]

    new_data, new_debias = made
    for new, old, want, was in zip((new_data.model, new_debias.model), (data.model, debias.model), expected, before):
        np.testing.assert_array_equal(new.predict(valid), want)
        np.testing.assert_array_equal(old.predict(valid), was)  # the caller's model keeps its fit
        assert new.model_architecture is not old.model_architecture and type(new) is type(old)
    assert len(clones) == (2 if cloned else 0)
    # the copies count as fitted, as the caller's models did
    assert sum(m.startswith("Warning: potential data leak") for m in messages) == 2
    assert messages.count("Refitting model") == 2


def test_a_second_run_replaces_the_results(debiased):
    e = EvaluateDebiasPipeline(debias_pipeline=debiased)
    e.run()
    first = own_fields(e)
    e.run()
    assert e.state is PipelineState.COMPLETE
    assert all(e.store._db[f] is not first[f] for f in FIELDS if f != "repaired_datasets")


def test_its_own_identify_pipeline_is_run_instead(debiased, data_pipeline):
    mine = Identify(data_pipeline)
    theirs_store = debiased.identify_pipeline.store
    e = EvaluateDebiasPipeline(debias_pipeline=debiased, identify_pipeline=mine)
    e.run()
    assert e.state is PipelineState.COMPLETE and mine.state is PipelineState.COMPLETE
    assert debiased.identify_pipeline.store is theirs_store


def failed_with(caplog, logger, exc_type, text):
    errors = [r for r in caplog.records if r.levelno == logging.ERROR and r.name == logger]
    assert errors[0].getMessage() == "Execution failed."
    assert errors[1].exc_info[0] is exc_type and str(errors[1].exc_info[1]).strip("'") == text


@pytest.mark.parametrize("case, error, text, pipelines_built", [
    ("no-repaired-dataset", IndexError, "list index out of range", 0),
    ("no-identify-pipeline", AttributeError, "segment_labels", 1),
    ("identify-fails", AttributeError, "segment_labels", 1),
])
def test_failures(case, error, text, pipelines_built, data_pipeline, raised_events, caplog):
    if case == "no-repaired-dataset":
        debias = DebiasPipeline(data_pipeline, model=tree(), identify_pipeline=Identify(data_pipeline))
    elif case == "no-identify-pipeline":
        data_pipeline.store.repaired_datasets.append(make_dataset(n_valid=30))
        debias = DebiasPipeline(data_pipeline, model=tree(), repair_pipeline=Repair(data_pipeline))
    else:
        data_pipeline.store.repaired_datasets.append(make_dataset(n_valid=30))
        debias = DebiasPipeline(data_pipeline, model=tree(), identify_pipeline=Identify(data_pipeline, fail=True))
    debias.run()
    e = EvaluateDebiasPipeline(debias_pipeline=debias)
    before = own_fields(e)
    raised_events.clear()
    caplog.clear()
    with caplog.at_level(logging.INFO):
        e.run()
    assert e.state is PipelineState.FAILED
    failed_with(caplog, e.log.name, error, text)
    assert own_fields(e) == before and all(e.store._db[f] is before[f] for f in FIELDS)
    assert len([ev for ev, _ in raised_events if ev is Events.DATA_PIPELINE_CREATED]) == pipelines_built


def test_a_callers_store(debiased):
    parent = Store()
    parent.issues_summary = inherited = ["inherited"]
    store = Store(parent_store=parent)
    e = EvaluateDebiasPipeline(debias_pipeline=debiased, store=store)
    assert e.store is store and "issues_summary" not in store._db and e.get_profiler_issues_summary_after_repair() \
        is inherited
    e.run()
    assert set(FIELDS) <= set(store._db) and parent.issues_summary is inherited
    assert e.get_profiler_issues_summary_initial_debias() is debiased.store.issues_summary


def test_lookups_without_results(debiased):
    e = EvaluateDebiasPipeline(debias_pipeline=debiased)
    del e.store.all_segment_labels
    with pytest.raises(AttributeError, match="^there is no mask available for the segment$"):
        e.get_identify_segment_all_labels()
    e.store.all_segment_labels = [3]
    with pytest.raises(IndexError):  # the masks are still the empty list: its own error
        e.get_identify_segment_by_label(3)
    del e.store.segment_labels
    with pytest.raises(AttributeError, match="^There is no mask available for the segment$"):
        e.get_identify_segment_by_label(3)
