"""FitModelStep and CalculateMetricsStep."""
import logging
import types

import numpy as np
import pytest

import vorn_core.metrics as m
from vorn_core.model import Model
from vorn_core.pipelines.steps import CalculateMetricsStep, FitModelStep
from vorn_core.store import Store


class Estimator:
    """Records its fits; fit returns itself (or None when asked to)."""

    def __init__(self, returns_self=True):
        self.fits = []
        self.returns_self = returns_self

    def fit(self, x, y):
        self.fits.append((x, y))
        return self if self.returns_self else None

    def predict(self, x):
        return np.ones(len(x), dtype=int)


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


# ---------------------------------------------------------------- FitModelStep

@pytest.mark.parametrize(
    "prefitted, refit, expected",
    [
        (False, True, ["Fitting model", "Refitting model"]),
        (False, False, ["Fitting model"]),
        (True, True, ["Refitting model", "Refitting model"]),
        (True, False, []),
    ],
)
def test_fit_model_step_fits_or_refits(prefitted, refit, expected, log, run_on, caplog):
    est = Estimator()
    model = Model(model_architecture=est, model_fitted=est if prefitted else None)
    x, y = np.zeros((3, 2)), np.array([0, 1, 0])
    step = FitModelStep(x, y, refit=refit)
    pipeline = run_on(model=model)
    with caplog.at_level(logging.INFO, logger=log.name):
        step.execute(log, pipeline)
        step.execute(log, pipeline)
    assert messages(caplog) == expected
    assert len(est.fits) == len(expected)
    assert all(fx is x and fy is y for fx, fy in est.fits)  # always the step's own arrays


def test_model_whose_fit_returns_none_is_fitted_every_time(log, run_on, caplog):
    est = Estimator(returns_self=False)
    pipeline = run_on(model=Model(model_architecture=est))
    step = FitModelStep(np.zeros((2, 1)), np.zeros(2), refit=False)
    with caplog.at_level(logging.INFO, logger=log.name):
        step.execute(log, pipeline)
        step.execute(log, pipeline)
    assert messages(caplog) == ["Fitting model", "Fitting model"]


def test_fit_failure_propagates_after_the_message(log, run_on, caplog):
    class Failing:
        def fit(self, x, y):
            raise RuntimeError("cannot fit")

    pipeline = run_on(model=Model(model_architecture=Failing()))
    with caplog.at_level(logging.INFO, logger=log.name), pytest.raises(RuntimeError, match="cannot fit"):
        FitModelStep(np.zeros((2, 1)), np.zeros(2)).execute(log, pipeline)
    assert messages(caplog) == ["Fitting model"]


# ---------------------------------------------------------------- CalculateMetricsStep

ALL = [m.accuracy, m.true_pos_rate, m.true_neg_rate, m.demographic_parity, m.equal_opportunity, m.equal_odds_tpr,
       m.equal_odds_tnr]


@pytest.fixture
def rows(bias_params):
    label = np.array([1, 0, 1, 1, 0, 0, 1, 0])
    pred = np.array([1, 0, 0, 1, 1, 0, 1, 1])
    protected = np.array([1, 1, 1, 1, 0, 0, 0, 0])
    return dict(x=np.zeros((8, 2)), label=label, protected=protected, bias_params=bias_params), pred


@pytest.fixture
def lists(run_on):
    def make(model=None):
        return run_on(model=model, computed_metrics=[], protected_metrics=[], diff_metrics=[])
    return make


def expected(metric, pred, kw, bias_params):
    args = dict(pred=pred, label=kw["label"], protected=kw["protected"],
                positive_outcome_label=bias_params.positive_outcome_label,
                negative_outcome_label=bias_params.negative_outcome_label,
                privileged=bias_params.privileged, unprivileged=bias_params.unprivileged)
    return metric(**args), m.metric_protected(metric=metric, **args), m.metric_diff(metric=metric, **args)


def test_all_seven_metrics_fill_the_lists_by_the_name_rules(rows, lists, log, caplog, bias_params):
    kw, pred = rows
    pipeline = lists(model=Model(model_architecture=Estimator(), model_fitted=Estimator()))
    step = CalculateMetricsStep(pred=pred, metrics=list(ALL), **kw)
    with caplog.at_level(logging.INFO, logger=log.name):
        step.execute(log, pipeline)
    store = pipeline.store
    assert [next(iter(r)) for r in store.computed_metrics] == [
        "accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity"]
    assert [next(iter(r)) for r in store.protected_metrics] == [f.__name__ for f in ALL]
    assert [next(iter(r)) for r in store.diff_metrics] == [
        "demographic_parity", "equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"]
    exp = {f.__name__: expected(f, pred, kw, bias_params) for f in ALL}
    assert store.computed_metrics[0] == exp["accuracy"][0]
    assert store.protected_metrics[4] == exp["equal_opportunity"][1]
    assert store.diff_metrics[0] == exp["demographic_parity"][2]
    assert messages(caplog) == [
        "computed dataset metrics",
        "computed dataset protected metrics",
        "computed the difference between metrics for privileged and unprivileged groups",
    ]


def test_predictions_are_made_once_and_kept(rows, lists, log):
    kw, _ = rows
    calls = []

    class Counting(Estimator):
        def predict(self, x):
            calls.append(x)
            return np.ones(len(x), dtype=int)

    est = Counting()
    pipeline = lists(model=Model(model_architecture=est, model_fitted=est))
    step = CalculateMetricsStep(**kw)  # the default metric list: true_pos_rate only
    step.execute(log, pipeline)
    first = step.pred
    step.execute(log, pipeline, ignored=True)
    assert len(calls) == 1 and calls[0] is kw["x"] and step.pred is first
    store = pipeline.store
    assert [list(r) for r in store.computed_metrics] == [["true_pos_rate"]] * 2
    assert len(store.protected_metrics) == 2 and store.diff_metrics == []
    assert store.computed_metrics[0] == store.computed_metrics[1]


def test_given_predictions_never_consult_the_model(rows, lists, log):
    kw, pred = rows
    pipeline = lists(model=Model(model_architecture=Estimator()))  # unfitted: predict would fail
    CalculateMetricsStep(pred=pred, metrics=[m.accuracy], **kw).execute(log, pipeline)
    assert pipeline.store.computed_metrics == [m.accuracy(pred=pred, label=kw["label"])]


def test_empty_metric_list_still_predicts_and_logs(rows, lists, log, caplog):
    kw, _ = rows
    est = Estimator()
    pipeline = lists(model=Model(model_architecture=est, model_fitted=est))
    step = CalculateMetricsStep(metrics=[], **kw)
    with caplog.at_level(logging.INFO, logger=log.name):
        step.execute(log, pipeline)
    assert step.pred is not None
    assert (pipeline.store.computed_metrics, pipeline.store.protected_metrics, pipeline.store.diff_metrics) == (
        [], [], [])
    assert len(caplog.records) == 3


def test_keywords_are_read_from_the_step_at_each_call(rows, lists, log):
    kw, pred = rows
    pipeline = lists(model=Model(model_architecture=Estimator()))
    # no metric to call: bias parameters are never needed
    CalculateMetricsStep(pred=pred, metrics=[]).execute(log, pipeline)
    seen = []

    def swapping(pred=None, label=None, **kwargs):
        seen.append(len(pred))
        step.pred = np.array([0, 0])
        step.label = np.array([0, 0])
        step.protected = np.array([1, 0])
        return {"swapping": 0.0}

    step = CalculateMetricsStep(pred=pred, metrics=[swapping], **kw)
    step.execute(log, pipeline)
    assert seen == [8, 1, 1, 1, 1]  # overall, then each group of metric_protected and metric_diff


def test_names_decide_not_identity_and_duplicates_repeat(rows, lists, log):
    kw, pred = rows

    def accuracy(**kwargs):  # a user function that happens to carry the name
        return {"accuracy": 1.0}

    def custom(pred, label, **kwargs):
        return {"custom": int((pred == label).sum())}

    pipeline = lists()
    CalculateMetricsStep(pred=pred, metrics=[accuracy, custom, custom], **kw).execute(log, pipeline)
    store = pipeline.store
    assert store.computed_metrics == [{"accuracy": 1.0}, {"custom": 5}, {"custom": 5}]
    assert [list(r) for r in store.diff_metrics] == [["custom"], ["custom"]]


def test_results_land_in_the_ancestor_lists(rows, log):
    kw, pred = rows
    parent = Store()
    parent.computed_metrics, parent.protected_metrics, parent.diff_metrics = [], [], []
    pipeline = types.SimpleNamespace(store=Store(parent_store=parent), model=None)
    CalculateMetricsStep(pred=pred, metrics=[m.demographic_parity], **kw).execute(log, pipeline)
    assert len(parent.computed_metrics) == len(parent.diff_metrics) == 1
    with pytest.raises(AttributeError):  # the child store got no list of its own
        del pipeline.store.computed_metrics


def test_failing_metric_leaves_the_lists_untouched(rows, lists, log):
    kw, pred = rows

    def broken(**kwargs):
        raise ZeroDivisionError("broken metric")

    pipeline = lists()
    with pytest.raises(ZeroDivisionError):
        CalculateMetricsStep(pred=pred, metrics=[m.accuracy, broken], **kw).execute(log, pipeline)
    assert pipeline.store.computed_metrics == [] and pipeline.store.protected_metrics == []


def test_missing_store_list_raises_attribute_error(rows, run_on, log):
    kw, pred = rows
    with pytest.raises(AttributeError, match="computed_metrics"):
        CalculateMetricsStep(pred=pred, **kw).execute(log, run_on())
