"""FitRepairedModelStep, CalculateRepairedMetricsStep and CalculatePipelineChangeStatsStep."""
import logging
import types

import numpy as np
import pytest

import vorn_core.metrics as m
from conftest import make_dataset
from vorn_core.model import Model
from vorn_core.pipelines.steps import (CalculatePipelineChangeStatsStep, CalculateRepairedMetricsStep,
                                       FitRepairedModelStep)
from vorn_core.store import Store

NO_DATASETS = "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep"
LENGTHS = ("The length of the array with model predictions for the baseline pipeline validation dataset is different "
           "than the length of the array with model predictions for the pipeline validation dataset. The two arrays "
           "with predictions cannot be compared")


class Threshold:
    """Predicts 1 where the first feature exceeds the mean it saw in fit; records fits and predictions."""

    def __init__(self):
        self.fits, self.predictions = [], 0

    def fit(self, x, y):
        self.fits.append(x)
        self.cut = float(np.mean(x[:, 0]))
        return self

    def predict(self, x):
        self.predictions += 1
        return (x[:, 0] > self.cut).astype(int)


def model(fitted_on=None):
    est = Threshold()
    mdl = Model(model_architecture=est)
    if fitted_on is not None:
        mdl.fit(fitted_on.x_train, fitted_on.y_train)
        est.fits.clear()
    return mdl


def messages(caplog, level=logging.INFO):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.levelno >= level]


@pytest.fixture
def datasets():
    return [make_dataset(seed=1), make_dataset(n_train=30, seed=2), make_dataset(n_train=20, seed=3)]


# ---------------------------------------------------------------- which repaired dataset

@pytest.mark.parametrize("choice, picked", [
    ({}, 2),
    ({"repaired_dataset_index": 0}, 0),  # index 0 is the first, not "no index"
    ({"repaired_dataset_index": -2}, 1),
    ({"repaired_dataset_id": 1}, 1),  # by the dataset's UUID
    ({"repaired_dataset_id": "0"}, 0),  # by its text form
])
def test_both_steps_pick_the_same_repaired_dataset(choice, picked, datasets, bias_params, log, run_on):
    kwargs = dict(choice)
    if "repaired_dataset_id" in kwargs:
        which = kwargs["repaired_dataset_id"]
        kwargs["repaired_dataset_id"] = str(datasets[int(which)].id) if isinstance(which, str) else datasets[which].id
    mdl = model()
    pipeline = run_on(model=mdl, repaired_datasets=datasets, bias_params=bias_params,
                      computed_metrics=[], diff_metrics=[], protected_metrics=[])
    pipeline.metrics = [m.accuracy]
    FitRepairedModelStep(**kwargs).execute(log, pipeline)
    step = CalculateRepairedMetricsStep(**kwargs)
    step.execute(log, pipeline)
    assert mdl.model_architecture.fits == [datasets[picked].x_train]
    assert pipeline.store.computed_metrics == [m.accuracy(pred=step.pred, label=datasets[picked].y_valid)]


@pytest.mark.parametrize("kwargs, error", [
    ({"repaired_dataset_index": 3}, IndexError),
    ({"repaired_dataset_id": "no-such-id"}, ValueError),
])
def test_a_dataset_asked_for_that_is_not_there_fails_the_step(kwargs, error, datasets, log, run_on):
    pipeline = run_on(model=model(), repaired_datasets=datasets)
    for step in (FitRepairedModelStep(**kwargs), CalculateRepairedMetricsStep(**kwargs)):
        with pytest.raises(error):
            step.execute(log, pipeline)


# ---------------------------------------------------------------- FitRepairedModelStep

@pytest.mark.parametrize("prefitted, refit, expected", [
    (False, True, ["Fitting model"]),
    (True, True, ["Refitting model"]),
    (True, False, []),
])
def test_fit_rule(prefitted, refit, expected, datasets, log, run_on, caplog):
    mdl = model(fitted_on=datasets[0] if prefitted else None)
    with caplog.at_level(logging.INFO, logger=log.name):
        FitRepairedModelStep(refit=refit).execute(log, run_on(model=mdl, repaired_datasets=datasets), extra=1)
    assert [text for _, text in messages(caplog)] == expected
    assert mdl.model_architecture.fits == ([datasets[-1].x_train] if expected else [])


@pytest.mark.parametrize("fields, expected", [
    ({}, [(logging.ERROR, NO_DATASETS)]),
    ({"repaired_datasets": []}, []),
])
def test_nothing_to_fit_on(fields, expected, log, run_on, caplog):
    mdl = model()
    with caplog.at_level(logging.INFO, logger=log.name):
        FitRepairedModelStep().execute(log, run_on(model=mdl, **fields))
    assert messages(caplog) == expected
    assert mdl.model_fitted is None and mdl.model_architecture.fits == []
    if expected:  # logged with the traceback of the failed read
        assert caplog.records[0].exc_info[0] is AttributeError


# ---------------------------------------------------------------- CalculateRepairedMetricsStep

@pytest.fixture
def measured(datasets, bias_params, run_on):
    mdl = model(fitted_on=datasets[-1])
    pipeline = run_on(model=mdl, repaired_datasets=datasets, bias_params=bias_params,
                      computed_metrics=[], diff_metrics=[], protected_metrics=[])
    pipeline.metrics = [m.true_pos_rate]
    return pipeline


def test_every_distinct_metric_gets_all_three_results(measured, datasets, bias_params, log, caplog):
    step = CalculateRepairedMetricsStep(step_metrics=[m.true_pos_rate, m.accuracy])
    with caplog.at_level(logging.INFO, logger=log.name):
        step.execute(log, measured)
    store, ds = measured.store, datasets[-1]
    np.testing.assert_array_equal(step.pred, measured.model.predict(ds.x_valid))
    kw = dict(pred=step.pred, label=ds.y_valid, protected=ds.protected_valid, privileged=bias_params.privileged,
              unprivileged=bias_params.unprivileged, positive_outcome_label=bias_params.positive_outcome_label,
              negative_outcome_label=bias_params.negative_outcome_label)
    metrics = [m.true_pos_rate, m.accuracy]  # no rule by name: accuracy and the rates get a difference too
    assert store.computed_metrics == [f(**kw) for f in metrics]
    assert store.diff_metrics == [m.metric_diff(metric=f, **kw) for f in metrics]
    assert store.protected_metrics == [m.metric_protected(metric=f, **kw) for f in metrics]
    assert [text for _, text in messages(caplog)] == ["dataset_metric", "diff_metric", "protected_metric"] * 2
    assert caplog.records[0].args == store.computed_metrics[0]


def test_predictions_of_the_first_execution_are_kept(measured, log):
    step = CalculateRepairedMetricsStep()
    step.execute(log, measured)
    pred = step.pred
    measured.model.fit(measured.store.repaired_datasets[0].x_train, measured.store.repaired_datasets[0].y_train)
    step.execute(log, measured, extra=1)
    assert step.pred is pred and measured.model.model_architecture.predictions == 1
    assert len(measured.store.computed_metrics) == 2
    assert measured.store.computed_metrics[0] == measured.store.computed_metrics[1]


@pytest.mark.parametrize("fields", [{}, {"repaired_datasets": []}])
def test_nothing_to_measure(fields, bias_params, log, run_on, caplog):
    pipeline = run_on(model=model(), bias_params=bias_params, computed_metrics=[], **fields)
    pipeline.metrics = [m.accuracy]
    step = CalculateRepairedMetricsStep()
    with caplog.at_level(logging.INFO, logger=log.name):
        step.execute(log, pipeline)
    assert caplog.records == [] and step.pred is None and pipeline.store.computed_metrics == []


def test_an_unfitted_model_fails_the_metric_step(datasets, bias_params, log, run_on):
    pipeline = run_on(model=model(), repaired_datasets=datasets, bias_params=bias_params)
    pipeline.metrics = [m.accuracy]
    with pytest.raises(AttributeError):
        CalculateRepairedMetricsStep().execute(log, pipeline)


# ---------------------------------------------------------------- CalculatePipelineChangeStatsStep

def baseline_of(dataset, mdl):
    store = Store()
    store.dataset = dataset
    return types.SimpleNamespace(store=store, get_model=lambda: mdl)


@pytest.fixture
def compare(bias_params, run_on):
    def make(repaired, mdl, baseline=None, metrics=None):
        pipeline = run_on(model=mdl, repaired_datasets=repaired, bias_params=bias_params, compared_pred_metrics=[])
        kwargs = {"metrics": metrics} if metrics is not None else {}
        return pipeline, CalculatePipelineChangeStatsStep(baseline_pipeline=baseline, **kwargs)

    return make


def test_counts_the_changes_between_the_two_models(datasets, bias_params, compare, log, caplog):
    base, repaired = make_dataset(n_train=40, seed=5), datasets[-1]
    repaired_model, base_model = model(fitted_on=repaired), model(fitted_on=base)
    pipeline, step = compare(datasets, repaired_model, baseline_of(base, base_model),
                             metrics=[m.predictions_changed, m.predictions_changed])
    with caplog.at_level(logging.INFO, logger=log.name):
        step.execute(log, pipeline, extra=1)
    expected = m.predictions_changed(base_model.predict(base.x_valid), repaired_model.predict(repaired.x_valid),
                                     bias_params.positive_outcome_label, bias_params.negative_outcome_label)
    assert pipeline.store.compared_pred_metrics == [expected, expected]
    assert [text for _, text in messages(caplog)] == ["compare pipeline predictions"] * 2  # neither model refitted
    assert repaired_model.model_architecture.fits == [] and base_model.model_architecture.fits == []


def test_unfitted_models_are_fitted_once_on_their_own_rows(datasets, compare, log, caplog):
    base = make_dataset(seed=5)
    repaired_model, base_model = model(), model()
    pipeline, step = compare(datasets, repaired_model, baseline_of(base, base_model))
    with caplog.at_level(logging.INFO, logger=log.name):
        step.execute(log, pipeline)
        step.execute(log, pipeline)
    assert [text for _, text in messages(caplog)] == [
        "Fitting model on the repaired dataset", "Fitting model on the baseline pipeline dataset",
        "compare pipeline predictions", "compare pipeline predictions"]
    assert repaired_model.model_architecture.fits == [datasets[-1].x_train]
    assert base_model.model_architecture.fits == [base.x_train]
    assert len(pipeline.store.compared_pred_metrics) == 2


def test_one_shared_model_on_the_same_rows_changes_nothing(datasets, compare, log):
    shared = model(fitted_on=datasets[0])
    pipeline, step = compare(datasets, shared, baseline_of(datasets[-1], shared))
    step.execute(log, pipeline)
    assert pipeline.store.compared_pred_metrics == [dict.fromkeys(
        ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed", "count_all_pos_changed",
         "count_all_neg_changed"], 0)]


@pytest.mark.parametrize("baseline", [None, types.SimpleNamespace(), baseline_of(None, None)], ids=[
    "no-baseline", "no-store", "no-model"])
def test_without_a_usable_baseline_nothing_is_compared(baseline, datasets, compare, log, caplog):
    if baseline is not None and hasattr(baseline, "store"):
        baseline.store.dataset = datasets[0]  # a dataset, but get_model() gives None
    mdl = model()
    pipeline, step = compare(datasets, mdl, baseline)
    with caplog.at_level(logging.INFO, logger=log.name):
        step.execute(log, pipeline)
    assert [text for _, text in messages(caplog)] == ["Fitting model on the repaired dataset"]
    assert mdl.model_architecture.fits == [datasets[-1].x_train]
    assert pipeline.store.compared_pred_metrics == []


def test_predictions_of_different_lengths_cannot_be_compared(datasets, compare, log):
    base = make_dataset(n_valid=7)
    pipeline, step = compare(datasets, model(fitted_on=datasets[0]), baseline_of(base, model(fitted_on=base)))
    with pytest.raises(IndexError) as info:
        step.execute(log, pipeline)
    assert str(info.value) == LENGTHS
    assert pipeline.store.compared_pred_metrics == []


def test_empty_and_missing_fields(datasets, compare, run_on, log):
    pipeline, step = compare([], model())
    step.execute(log, pipeline)
    assert pipeline.store.compared_pred_metrics == [] and pipeline.model.model_fitted is None
    with pytest.raises(AttributeError, match="^repaired_datasets$"):
        step.execute(log, run_on(model=model()))
    base = make_dataset()
    pipeline = run_on(model=model(fitted_on=datasets[0]), repaired_datasets=datasets,
                      bias_params=compare([], None)[0].store.bias_params)
    with pytest.raises(AttributeError, match="^compared_pred_metrics$"):
        CalculatePipelineChangeStatsStep(baseline_of(base, model(fitted_on=base))).execute(log, pipeline)
