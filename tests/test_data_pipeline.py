"""DataPipeline: constructor paths, warnings, store fields, getters, default
steps, runs and events."""
import inspect
import logging
import typing

import numpy as np
import pytest

import vorn_core.metrics as m
from vorn_core.dataset import Dataset
from vorn_core.db.events import Events
from vorn_core.model import DefaultRandomForestClassifier, Model
from vorn_core.pipeline import PipelineState
from vorn_core.pipelines import BinningStep, CalculateMetricsStep, DataPipeline, FitModelStep
from vorn_core.pipelines import data_pipeline as module
from vorn_core.store import Store

LEAK = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results"
)
REMOVED = (
    "Vorn removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset"
)
RESULT_LISTS = ("repaired_datasets", "computed_metrics", "protected_metrics", "diff_metrics")


class Estimator:
    def __init__(self, fail=False):
        self.fail = fail

    def fit(self, x, y):
        if self.fail:
            raise RuntimeError("estimator refuses to fit")
        self.majority = int(np.bincount(y).argmax())
        return self

    def predict(self, x):
        return np.full(len(x), self.majority)


def model(fitted=False, fail=False):
    est = Estimator(fail)
    return Model(model_architecture=est, model_fitted=est.fit(np.zeros((1, 1)), np.array([1])) if fitted else None)


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


@pytest.fixture
def small_loader(small_df, small_bias):
    from vorn_core import EncodeLabels, dataset_loader_from_pandas

    return dataset_loader_from_pandas(small_df, label="label", bias_params=small_bias, transforms=[EncodeLabels])


# ---------------------------------------------------------------- construction

def test_signature_and_class():
    sig = inspect.signature(DataPipeline)
    assert list(sig.parameters) == ["dataset_loader", "dataset", "bias_params", "model", "metrics", "store",
                                    "steps", "name"]
    p = sig.parameters
    assert p["metrics"].annotation == typing.List[typing.Callable] and p["model"].annotation is Model
    assert isinstance(p["model"].default, DefaultRandomForestClassifier)
    assert p["metrics"].default == [m.true_pos_rate] and p["steps"].default == [] and p["name"].default == "DataPipeline"
    assert DataPipeline.__doc__ == "The Data Pipeline"
    assert [k for k in vars(DataPipeline) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "init_steps", "get_debias_params_by_key", "get_debias_params_all", "get_metrics_for_pipeline",
        "get_diff_metrics", "get_protected_metrics", "get_dataset", "get_model_architecture", "get_model_fit",
        "get_model", "auto_debias", "run"]
    assert DataPipeline.get_model.__annotations__ == {"return": Model}
    assert module.Dataset is Dataset and module.FitModelStep is FitModelStep


def test_module_namespace_takes_every_public_name_of_the_steps_module():
    from vorn_core.pipelines import steps

    public = [k for k in vars(module) if not k.startswith("_")]
    from_steps = [k for k in vars(steps) if not k.startswith("_") and k not in ("Callable", "List")]
    assert public == ["Callable", "List", *from_steps, "BiasParams", "Store", "DatasetLoader",
                      "DefaultRandomForestClassifier", "Pipeline", "Events", "handle_event", "DataPipeline"]


def test_from_a_dataset(dataset, bias_params, raised_events, caplog):
    mdl, metrics = model(), [m.accuracy]
    with caplog.at_level(logging.INFO):
        p = DataPipeline(dataset=dataset, bias_params=bias_params, model=mdl, metrics=metrics, name="Mine")
    assert p.model is mdl and p.metrics is metrics and p.name == "Mine"
    assert not hasattr(p, "dataset_loader")
    assert p.store.dataset is dataset and p.store.bias_params is bias_params and p.store.model is mdl
    assert all(getattr(p.store, f) == [] for f in RESULT_LISTS)
    assert len({id(getattr(p.store, f)) for f in RESULT_LISTS}) == 4
    assert (p.state, p.parent_id, p.start_date, p.deleted, p.child_pipelines) == (
        PipelineState.IDLE, None, None, False, [])
    assert isinstance(p.id, int)  # the id of its database record
    assert p.log.name == "vorn_core.pipeline.Mine"
    assert p.store.mine is p.store  # the store knows its pipeline by name
    assert warnings_of(caplog) == [REMOVED]
    assert raised_events == [(Events.DATA_PIPELINE_CREATED, p)]


def test_loader_wins_over_a_dataset(small_loader, dataset, bias_params, raised_events):
    p = DataPipeline(dataset_loader=small_loader, dataset=dataset, bias_params=bias_params, model=model())
    assert p.dataset_loader is small_loader
    assert p.store.dataset is small_loader.initial_dataset and p.store.bias_params is small_loader.bias_params
    assert raised_events == [(Events.DATA_PIPELINE_CREATED, p)]


def test_fitted_model_warns_of_a_data_leak_first(dataset, bias_params, caplog, raised_events):
    with caplog.at_level(logging.WARNING):
        p = DataPipeline(dataset=dataset, bias_params=bias_params, model=model(fitted=True))
    assert warnings_of(caplog) == [LEAK, REMOVED]
    assert raised_events == [(Events.DATA_PIPELINE_CREATED, p)]


NO_DATA = "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from"
NO_BIAS = "A DataPipeline object needs bias parameters passed in the bias_params variable"


@pytest.mark.parametrize(
    "with_dataset, kwargs, message",
    [
        (False, {}, NO_DATA),
        (False, {"dataset_loader": None, "bias_params": "ignored"}, NO_DATA),
        (True, {"bias_params": None}, NO_BIAS),
        (True, {"bias_params": ()}, NO_BIAS),
    ],
)
def test_missing_inputs(with_dataset, kwargs, message, dataset, raised_events, caplog):
    store = Store()
    if with_dataset:
        kwargs = dict(kwargs, dataset=dataset)
    with caplog.at_level(logging.WARNING), pytest.raises(ValueError, match=message):
        DataPipeline(store=store, model=model(), **kwargs)
    assert raised_events == [] and warnings_of(caplog) == []
    with pytest.raises(AttributeError):
        store.computed_metrics
    if with_dataset:  # written before the check, so the caller's store keeps them
        assert store.dataset is dataset and store.bias_params == kwargs["bias_params"]


def test_model_without_model_fitted_fails_after_the_store_is_filled(dataset, bias_params, raised_events):
    store = Store()
    with pytest.raises(AttributeError, match="model_fitted"):
        DataPipeline(dataset=dataset, bias_params=bias_params, model=None, store=store)
    assert store.model is None and store.computed_metrics == []
    assert raised_events == []


def test_given_store_keeps_its_lists_and_a_parent_store_lends_them(dataset, bias_params):
    store = Store()
    kept = store.computed_metrics = ["earlier"]
    store.dataset = "replaced"
    p = DataPipeline(dataset=dataset, bias_params=bias_params, model=model(), store=store, name="Named")
    assert p.store is store and store.computed_metrics is kept and store.dataset is dataset
    assert store.named is store

    parent = Store()
    for f in RESULT_LISTS:
        setattr(parent, f, [])
    child = Store(parent_store=parent)
    DataPipeline(dataset=dataset, bias_params=bias_params, model=model(), store=child)
    for f in RESULT_LISTS:
        assert getattr(child, f) is getattr(parent, f)


def test_handler_exception_leaves_the_constructor(dataset, bias_params):
    from vorn_core.db import events

    def boom(p):
        raise KeyError("handler")

    events.register_handler(Events.DATA_PIPELINE_CREATED, boom)
    try:
        with pytest.raises(KeyError):
            DataPipeline(dataset=dataset, bias_params=bias_params, model=model())
    finally:
        events.EVENT_HANDLERS[Events.DATA_PIPELINE_CREATED].remove(boom)


def test_getters_return_the_stored_objects(dataset, bias_params):
    mdl = model()
    p = DataPipeline(dataset=dataset, bias_params=bias_params, model=mdl)
    assert p.get_dataset() is dataset and p.get_debias_params_all() is bias_params
    assert p.get_metrics_for_pipeline() is p.store.computed_metrics
    assert p.get_diff_metrics() is p.store.diff_metrics and p.get_protected_metrics() is p.store.protected_metrics
    assert p.get_model() is mdl and p.get_model_architecture() is mdl.model_architecture
    assert p.get_model_fit() is None
    assert p.get_debias_params_by_key("anything") is None and p.auto_debias() is None


# ---------------------------------------------------------------- defaults of their own

def test_pipelines_without_a_model_get_their_own_default_model(dataset, bias_params, caplog):
    first = DataPipeline(dataset=dataset, bias_params=bias_params)
    assert isinstance(first.model, DefaultRandomForestClassifier) and first.store.model is first.model
    first.run()
    assert first.model.model_fitted is not None
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        second = DataPipeline(dataset=dataset, bias_params=bias_params)
    assert second.model is not first.model and second.model.model_fitted is None
    assert warnings_of(caplog) == [REMOVED]
    shared = inspect.signature(DataPipeline).parameters["model"].default
    assert shared.model_fitted is None


def test_pipelines_without_steps_get_their_own_list(dataset, bias_params):
    first = DataPipeline(dataset=dataset, bias_params=bias_params, model=model())
    second = DataPipeline(dataset=dataset, bias_params=bias_params, model=model())
    assert first.steps == [] and first.steps is not second.steps
    first.steps.append(BinningStep())
    assert second.steps == []
    assert inspect.signature(DataPipeline).parameters["steps"].default == []


def test_metric_list_default_stays_shared(dataset, bias_params):
    a = DataPipeline(dataset=dataset, bias_params=bias_params, model=model())
    b = DataPipeline(dataset=dataset, bias_params=bias_params, model=model())
    assert a.metrics is b.metrics == [m.true_pos_rate]


# ---------------------------------------------------------------- steps and runs

@pytest.mark.parametrize("steps", [None, [], "omitted"])
def test_default_steps_are_built_at_the_first_run(steps, dataset, bias_params):
    kwargs = {} if steps == "omitted" else {"steps": steps}
    metrics = [m.accuracy]
    p = DataPipeline(dataset=dataset, bias_params=bias_params, model=model(), metrics=metrics, **kwargs)
    before = p.steps
    p.init_steps()
    fit, calc, binning = p.steps
    assert p.steps is not before and before in ([], None)
    assert (type(fit), type(calc), type(binning)) == (FitModelStep, CalculateMetricsStep, BinningStep)
    assert fit.x is dataset.x_train and fit.y is dataset.y_train and fit.refit is True
    assert calc.x is dataset.x_valid and calc.label is dataset.y_valid and calc.protected is dataset.protected_valid
    assert calc.pred is None and calc.bias_params is bias_params and calc.metrics is metrics
    assert binning.binning_quantiles is inspect.signature(BinningStep).parameters["binning_quantiles"].default


def test_given_steps_run_unchanged(dataset, bias_params):
    ran = []

    class Probe(FitModelStep):
        def execute(self, log, pipeline, **kwargs):
            ran.append(pipeline)

    steps = [Probe(None, None)]
    p = DataPipeline(dataset=dataset, bias_params=bias_params, model=model(), steps=steps)
    p.run()
    assert p.steps is steps and ran == [p] and p.state == PipelineState.COMPLETE


def test_run_logs_fills_and_announces(dataset, bias_params, raised_events, caplog):
    p = DataPipeline(dataset=dataset, bias_params=bias_params, model=model(),
                     metrics=[m.accuracy, m.demographic_parity])
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=p.log.name):
        assert p.run() is None
    lines = [r.getMessage() for r in caplog.records if r.name == p.log.name]
    assert lines == [
        "Starting pipeline",
        "Start step <Step: FitModelStep>", "Fitting model", "Completed step <Step: FitModelStep>",
        "Start step <Step: CalculateMetricsStep>", "computed dataset metrics", "computed dataset protected metrics",
        "computed the difference between metrics for privileged and unprivileged groups",
        "Completed step <Step: CalculateMetricsStep>",
        "Start step <Step: BinningStep>", "Completed step <Step: BinningStep>",
        "Completed pipeline",
    ]
    assert p.state == PipelineState.COMPLETE
    assert [list(r) for r in p.get_metrics_for_pipeline()] == [["accuracy"], ["demographic_parity"]]
    assert len(p.get_protected_metrics()) == 2 and len(p.get_diff_metrics()) == 1
    assert p.store.binned_dataset.history[-2] == dataset.history[-1]
    assert set(p.store.feature_thresholds) == {"income", "age"}
    assert raised_events == [(Events.DATA_PIPELINE_CREATED, p), (Events.DATA_PIPELINE_RUN, p)]

    p.run()  # the same steps again: refit, the same metric entries once more
    assert len(p.get_metrics_for_pipeline()) == 4 and p.get_metrics_for_pipeline()[0] == p.get_metrics_for_pipeline()[2]
    assert raised_events[-1] == (Events.DATA_PIPELINE_RUN, p) and len(raised_events) == 3


@pytest.mark.parametrize("name", ["Model", "Dataset", "Bias_Params", "binned_dataset"])
def test_pipeline_named_like_a_store_field_still_runs(name, dataset, bias_params, raised_events):
    p = DataPipeline(dataset=dataset, bias_params=bias_params, model=model(), metrics=[m.accuracy], name=name)
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert p.store.dataset is dataset and p.store.bias_params is bias_params
    assert isinstance(p.store.binned_dataset, Dataset) and len(p.get_metrics_for_pipeline()) == 1


def test_failed_fit_is_logged_and_still_announced(dataset, bias_params, raised_events, caplog):
    p = DataPipeline(dataset=dataset, bias_params=bias_params, model=model(fail=True))
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=p.log.name):
        p.run()
    assert p.state == PipelineState.FAILED
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["Execution failed.", "estimator refuses to fit"]
    assert errors[1].exc_info[0] is RuntimeError
    assert raised_events[-1] == (Events.DATA_PIPELINE_RUN, p)
    # nothing half-replaced: the lists still empty, no binned dataset
    assert all(getattr(p.store, f) == [] for f in RESULT_LISTS)
    assert p.store.dataset is dataset
    for field in ("binned_dataset", "feature_thresholds"):
        assert not hasattr(p.store, field)
    assert p.model.model_fitted is None


def test_store_without_a_dataset_fails_before_any_step(dataset, bias_params, raised_events):
    p = DataPipeline(dataset=dataset, bias_params=bias_params, model=model())
    del p.store.dataset
    with pytest.raises(AttributeError, match="dataset"):
        p.run()
    assert raised_events == [(Events.DATA_PIPELINE_CREATED, p)] and p.state == PipelineState.IDLE


# ---------------------------------------------------------------- the typical road on German credit

ALL_METRICS = [m.accuracy, m.true_pos_rate, m.true_neg_rate, m.demographic_parity, m.equal_opportunity,
               m.equal_odds_tpr, m.equal_odds_tnr]


@pytest.fixture
def german_loader(german_df, german_bias):
    from vorn_core import EncodeLabels, dataset_loader_from_pandas

    return dataset_loader_from_pandas(german_df, label="class", bias_params=german_bias, transforms=[EncodeLabels])


def test_german_credit_end_to_end(german_loader, raised_events, caplog):
    p = DataPipeline(dataset_loader=german_loader, model=DefaultRandomForestClassifier(), metrics=list(ALL_METRICS))
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=p.log.name):
        p.run()
    assert p.state == PipelineState.COMPLETE
    lines = [r.getMessage() for r in caplog.records if r.name == p.log.name]
    assert lines[0] == "Starting pipeline" and lines[-1] == "Completed pipeline"
    assert "Fitting model" in lines and len(lines) == 12

    dataset, bp = german_loader.initial_dataset, german_loader.bias_params
    pred = p.model.predict(dataset.x_valid)
    args = dict(pred=pred, label=dataset.y_valid, protected=dataset.protected_valid,
                positive_outcome_label=bp.positive_outcome_label, negative_outcome_label=bp.negative_outcome_label,
                privileged=bp.privileged, unprivileged=bp.unprivileged)
    overall = [f for f in ALL_METRICS if f.__name__ not in ("equal_opportunity", "equal_odds_tpr", "equal_odds_tnr")]
    diff = [f for f in ALL_METRICS if f.__name__ not in ("accuracy", "true_pos_rate", "true_neg_rate")]
    assert p.get_metrics_for_pipeline() == [f(**args) for f in overall]
    assert p.get_protected_metrics() == [m.metric_protected(metric=f, **args) for f in ALL_METRICS]
    np.testing.assert_equal(p.get_diff_metrics(), [m.metric_diff(metric=f, **args) for f in diff])

    cont = [c for c in dataset.col["features_col"] if c in dataset.col["cont_col"]]
    assert list(p.store.feature_thresholds) == cont and cont
    assert p.store.binned_dataset.x_train.shape == dataset.x_train.shape
    assert [e for e, _ in raised_events] == [Events.DATA_PIPELINE_CREATED, Events.DATA_PIPELINE_RUN]


def test_german_credit_with_an_estimator_that_cannot_fit(german_loader, raised_events, caplog):
    p = DataPipeline(dataset_loader=german_loader, model=Model(model_architecture=Estimator(fail=True)),
                     metrics=list(ALL_METRICS))
    p.run()
    assert p.state == PipelineState.FAILED
    assert any(r.getMessage() == "Execution failed." and r.levelno == logging.ERROR for r in caplog.records)
    assert [e for e, _ in raised_events] == [Events.DATA_PIPELINE_CREATED, Events.DATA_PIPELINE_RUN]
    assert p.get_metrics_for_pipeline() == p.get_protected_metrics() == p.get_diff_metrics() == []
    assert not hasattr(p.store, "binned_dataset")
