"""DebiasPipeline: construction, the compositions of its phases and steps, runs,
getters and segment lookups (with stand-in identify and repair pipelines)."""
import inspect
import logging
import typing

import numpy as np
import pytest

import vorn_core.metrics as m
from conftest import make_dataset
from standins import Identify, Repair, tree
from vorn_core.model import DefaultRandomForestClassifier, Model
from vorn_core.pipeline import Pipeline, PipelineState, Step
from vorn_core.pipelines import (CalculateMetricsStep, CalculatePipelineChangeStatsStep, CalculateRepairedMetricsStep,
                                 DataPipeline, DebiasPipeline, FitModelStep, FitRepairedModelStep)
from vorn_core.store import Store

LEAK = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results"
)
LISTS = ("repaired_datasets", "computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics",
         "thresholds")
COMPLETE, FAILED, IDLE = PipelineState.COMPLETE, PipelineState.FAILED, PipelineState.IDLE


@pytest.fixture
def data_pipeline(bias_params):
    p = DataPipeline(dataset=make_dataset(n_train=60, n_valid=30), bias_params=bias_params, model=tree(),
                     metrics=[m.accuracy, m.demographic_parity])
    p.run()
    return p


def fitted_on(model):
    """The training rows the model's last fit saw (the tree keeps their count)."""
    return None if model.model_fitted is None else model.model_fitted.tree_.n_node_samples[0]


# ---------------------------------------------------------------- class and constructor

def test_signature_docstrings_and_defaults():
    sig = inspect.signature(DebiasPipeline)
    assert list(sig.parameters) == ["data_pipeline", "model", "metrics", "name", "steps", "identify_pipeline",
                                    "repair_pipeline", "store", "random_seed"]
    p = sig.parameters
    assert p["data_pipeline"].annotation == "DataPipeline" and p["store"].annotation == "Store"
    assert p["model"].annotation is Model and p["metrics"].annotation == typing.List[typing.Callable]
    assert p["identify_pipeline"].annotation is Pipeline and p["repair_pipeline"].annotation is Pipeline
    assert isinstance(p["model"].default, DefaultRandomForestClassifier)
    assert (p["metrics"].default, p["name"].default, p["steps"].default, p["random_seed"].default) == (
        [m.true_pos_rate], "DebiasPipeline", [], 4)
    assert DebiasPipeline.__doc__.startswith(" The DebiasPipeline calculates metrics on the Repaired datasets \n\n")
    assert DebiasPipeline.auto_debias.__doc__ == 'Default place to generate "Vornai" default Debiase Pipeline'
    assert DebiasPipeline.get_diff_metrics.__doc__ == (
        "return metrics calculated as the difference between privileged and \n        unprivileged")
    assert DebiasPipeline.get_model.__annotations__ == {"return": Model}
    assert [k for k in vars(DebiasPipeline) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "init_steps", "get_debias_params_by_key", "get_debias_params_all", "get_metrics_for_pipeline",
        "get_protected_metrics", "get_diff_metrics", "get_dataset", "get_repaired_dataset", "get_model_architecture",
        "get_model_fit", "get_model", "auto_debias", "get_thresholds", "get_identify_segment_all_labels",
        "get_identify_segment_by_label"]


def test_default_store_is_a_child_of_the_data_pipelines(data_pipeline, caplog):
    mdl, metrics = tree(), [m.accuracy]
    with caplog.at_level(logging.INFO):
        p = DebiasPipeline(data_pipeline, model=mdl, metrics=metrics, random_seed=9)
    assert (p.model, p.metrics, p.random_seed, p.data_pipeline) == (mdl, metrics, 9, data_pipeline)
    assert p.identify_pipeline is None and p.repair_pipeline is None
    assert data_pipeline.id is not None  # recorded
    assert (p.state, p.id, p.parent_id, p.name, p.log.name) == (IDLE, None, data_pipeline.id, "DebiasPipeline",
                                                                "vorn_core.pipeline.DebiasPipeline")
    assert p.get_dataset() is data_pipeline.store.dataset
    assert p.get_debias_params_all() is data_pipeline.store.bias_params
    for getter, field in [("get_metrics_for_pipeline", "computed_metrics"), ("get_diff_metrics", "diff_metrics"),
                          ("get_protected_metrics", "protected_metrics")]:
        assert getattr(p, getter)() is getattr(data_pipeline.store, field)
    assert p.store.repaired_datasets is data_pipeline.store.repaired_datasets
    assert set(p.store._db) == {"compared_pred_metrics", "thresholds"}  # the only lists it owns
    assert p.get_thresholds() == [] and p.store.debiaspipeline is p.store
    assert caplog.records == []  # an unfitted model: nothing to warn about, and no event


def test_a_given_store_is_used_and_completed_where_its_chain_lacks_lists(data_pipeline):
    parent = Store()
    parent.computed_metrics = theirs = ["kept"]
    store = Store(parent_store=parent)
    p = DebiasPipeline(data_pipeline, model=tree(), store=store, name="Mine")
    assert p.store is store and store.mine is store
    assert store.computed_metrics is theirs and "computed_metrics" not in store._db
    assert all(store._db[f] == [] for f in LISTS if f != "computed_metrics")


@pytest.mark.parametrize("fitted, warnings", [(False, []), (True, [LEAK])])
def test_a_fitted_model_warns_of_a_data_leak(fitted, warnings, data_pipeline, caplog):
    mdl = tree()
    if fitted:
        mdl.fit(np.zeros((2, 1)), np.array([0, 1]))
    with caplog.at_level(logging.INFO):
        DebiasPipeline(data_pipeline, model=mdl)
    assert [r.getMessage() for r in caplog.records] == warnings


def test_without_a_model_each_pipeline_gets_its_own(data_pipeline, caplog):
    first = DebiasPipeline(data_pipeline, identify_pipeline=Identify(data_pipeline))
    first.run()
    assert first.model.model_fitted is not None
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        second = DebiasPipeline(data_pipeline)
    assert type(second.model) is DefaultRandomForestClassifier and second.model is not first.model
    assert second.model.model_fitted is None and caplog.records == []
    assert first.model is not data_pipeline.model
    assert inspect.signature(DebiasPipeline).parameters["model"].default.model_fitted is None


def test_without_phases_or_steps_it_runs_nothing_and_owns_its_step_list(data_pipeline, caplog):
    p = DebiasPipeline(data_pipeline, model=tree())
    p.steps.append("not for the next pipeline")
    q = DebiasPipeline(data_pipeline, model=tree())
    assert q.steps == []
    caplog.clear()
    with caplog.at_level(logging.INFO):
        q.run()
    assert q.state is COMPLETE
    assert [r.getMessage() for r in caplog.records] == ["Starting pipeline", "Completed pipeline"]


# ---------------------------------------------------------------- compositions

class Marker(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.marked = True


@pytest.mark.parametrize(
    "identify, repair, kinds, phase_states, grows, fit_rows",
    [
        ("ok", "ok", ["Identify", "Repair", FitRepairedModelStep, CalculateRepairedMetricsStep],
         [COMPLETE, COMPLETE], 1, "repaired"),
        ("ok", None, ["Identify", FitModelStep, CalculateMetricsStep], [COMPLETE], 0, "dataset"),
        # the repair phase finds no segments on its own: nothing repaired, nothing fitted
        (None, "ok", ["Repair", FitRepairedModelStep, CalculateRepairedMetricsStep], [COMPLETE], 0, None),
        (None, None, [Marker], [], 0, None),
        # a failed phase fails only itself; the repair then finds no segments
        ("fail", "ok", ["Identify", "Repair", FitRepairedModelStep, CalculateRepairedMetricsStep],
         [FAILED, COMPLETE], 0, None),
        ("ok", "fail", ["Identify", "Repair", FitRepairedModelStep, CalculateRepairedMetricsStep],
         [COMPLETE, FAILED], 0, None),
        # with no new repaired dataset the refit uses the last one already in the list
        ("ok", "fail+earlier", ["Identify", "Repair", FitRepairedModelStep, CalculateRepairedMetricsStep],
         [COMPLETE, FAILED], 0, "earlier"),
    ],
    ids=["both", "identify-only", "repair-only", "neither", "identify-fails", "repair-fails",
         "repair-fails-earlier-dataset"],
)
def test_compositions(identify, repair, kinds, phase_states, grows, fit_rows, data_pipeline):
    phases = {
        "identify_pipeline": identify and Identify(data_pipeline, fail=identify == "fail"),
        "repair_pipeline": repair and Repair(data_pipeline, fail=repair.startswith("fail")),
    }
    repaired = data_pipeline.store.repaired_datasets
    earlier = make_dataset(n_train=11, n_valid=30)
    if repair == "fail+earlier":
        repaired.append(earlier)
    lists = {f: len(getattr(data_pipeline.store, f)) for f in ("computed_metrics", "diff_metrics", "protected_metrics")}
    mdl = tree()
    p = DebiasPipeline(data_pipeline, model=mdl, steps=[Marker()], **phases)

    assert kinds == [
        type(s).__name__ if isinstance(s, Pipeline) else type(s) for s in p.steps]
    p.run()
    assert p.state is COMPLETE
    assert [ph.state for ph in p.steps if isinstance(ph, Pipeline)] == phase_states
    assert all(ph.store is p.store for ph in p.steps if isinstance(ph, Pipeline))
    assert len(repaired) == grows + (repair == "fail+earlier")

    expected_rows = {"repaired": lambda: len(repaired[-1].y_train), "dataset": lambda: 60,
                     "earlier": lambda: 11, None: lambda: None}[fit_rows]()
    assert fitted_on(mdl) == expected_rows
    assert data_pipeline.model is not mdl and fitted_on(data_pipeline.model) == 60  # the baseline stays as it was
    grown = {f: len(getattr(data_pipeline.store, f)) - n for f, n in lists.items()}
    if fit_rows is None:
        assert grown == dict.fromkeys(lists, 0)
    elif fit_rows == "dataset":  # the data pipeline's rules by name: accuracy has no difference
        assert grown == {"computed_metrics": 1, "diff_metrics": 0, "protected_metrics": 1}
    else:
        assert grown == dict.fromkeys(lists, 1)


def test_a_run_with_both_phases(data_pipeline):
    identify, repair = Identify(data_pipeline), Repair(data_pipeline)
    identify_store = identify.store
    mdl = tree()
    p = DebiasPipeline(data_pipeline, model=mdl, metrics=[m.accuracy, m.demographic_parity],
                       identify_pipeline=identify, repair_pipeline=repair)
    p.run()
    assert (identify.store, repair.store) == (p.store, p.store)
    assert {"segment_labels", "all_segment_labels", "biased_segment_labels"} <= set(p.store._db)
    assert "segment_labels" not in identify_store._db  # the identification wrote through the debias store
    repaired = data_pipeline.store.repaired_datasets[-1]
    assert p.get_repaired_dataset() is repaired and repaired.name == "RepeatSegment"
    assert fitted_on(mdl) == len(repaired.y_train)
    assert p.get_thresholds() == [("LabelHalves", "cutoff", 0.5)] and p.store._db["thresholds"] is p.get_thresholds()
    # every chosen metric gets all three results, after the data pipeline's own
    kw = dict(pred=mdl.predict(repaired.x_valid), label=repaired.y_valid, protected=repaired.protected_valid,
              privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    assert data_pipeline.get_metrics_for_pipeline()[-2:] == [m.accuracy(**kw), m.demographic_parity(**kw)]
    assert data_pipeline.get_diff_metrics()[-2:] == [m.metric_diff(metric=f, **kw)
                                                     for f in (m.accuracy, m.demographic_parity)]

    # a second run appends again; the first repaired dataset stays the one returned
    p.run()
    assert len(data_pipeline.store.repaired_datasets) == 2 and p.get_repaired_dataset() is repaired


def test_change_stats_after_a_debias_run_count_what_the_two_models_predict(data_pipeline, bias_params):
    p = DebiasPipeline(data_pipeline, model=tree(), identify_pipeline=Identify(data_pipeline),
                       repair_pipeline=Repair(data_pipeline))
    p.steps.append(CalculatePipelineChangeStatsStep(baseline_pipeline=data_pipeline))
    p.run()
    valid = data_pipeline.store.dataset.x_valid
    predi, predf = data_pipeline.model.predict(valid), p.model.predict(valid)
    assert p.store.compared_pred_metrics == [m.predictions_changed(predi, predf, 1, 0)]
    changed = p.store.compared_pred_metrics[0]
    assert changed["all_outcome_changed"] == int(np.sum(predi != predf))


def test_identify_only_steps_hold_the_dataset_of_construction(data_pipeline):
    metrics = [m.accuracy]
    p = DebiasPipeline(data_pipeline, model=tree(), metrics=metrics, identify_pipeline=Identify(data_pipeline))
    dataset = data_pipeline.store.dataset
    fit, measure = p.steps[1:]
    assert fit.x is dataset.x_train and fit.y is dataset.y_train and fit.refit is True
    assert (measure.x, measure.label, measure.protected) == (dataset.x_valid, dataset.y_valid,
                                                             dataset.protected_valid)
    assert measure.bias_params is data_pipeline.store.bias_params and measure.metrics is metrics
    assert measure.pred is None


@pytest.mark.parametrize("missing, error", [("store", "store"), ("id", "id")])
def test_a_data_pipeline_without_store_or_id(missing, error, data_pipeline):
    class Bare:
        pass

    bare = Bare()
    if missing != "store":
        bare.store = data_pipeline.store
    with pytest.raises(AttributeError, match=error):
        DebiasPipeline(bare, model=tree())


# ---------------------------------------------------------------- getters and lookups

def test_getters(data_pipeline):
    mdl = tree()
    p = DebiasPipeline(data_pipeline, model=mdl)
    assert p.get_model() is mdl and p.get_model_architecture() is mdl.model_architecture
    assert p.get_model_fit() is None
    assert p.get_debias_params_by_key("anything") is None and p.auto_debias() is None
    with pytest.raises(IndexError, match="list index out of range"):
        p.get_repaired_dataset()


def test_segment_lookups(data_pipeline):
    p = DebiasPipeline(data_pipeline, model=tree(), identify_pipeline=Identify(data_pipeline))
    with pytest.raises(AttributeError, match="^there is no mask available for the segment$"):
        p.get_identify_segment_all_labels()
    with pytest.raises(AttributeError, match="^all_segment_labels$"):
        p.get_identify_segment_by_label(0)

    p.run()
    assert p.get_identify_segment_all_labels() is p.store.all_segment_labels
    ds = data_pipeline.store.dataset
    x, y, prot = p.get_identify_segment_by_label(1)
    second = np.arange(60) >= 30
    np.testing.assert_array_equal(x, ds.x_train[second])
    np.testing.assert_array_equal(y, ds.y_train[second])
    np.testing.assert_array_equal(prot, ds.protected_train[second])
    with pytest.raises(ValueError) as info:
        p.get_identify_segment_by_label(5)
    assert info.value.args == ("5", " not in the segments definedby the identify method")

    del p.store.segment_labels
    with pytest.raises(AttributeError, match="^There is no mask available for the segment$"):
        p.get_identify_segment_by_label(1)
    p.store.segment_labels = {0: np.ones(3, bool), 1: np.ones(3, bool)}
    with pytest.raises(IndexError):  # a mask of the wrong length reaches the caller
        p.get_identify_segment_by_label(1)
