"""IdentifyBiasedSegmentPipeline: construction, default steps, store, events,
getters and from_debias_pipeline."""
import inspect
import logging
import types

import numpy as np
import pytest

import vorn_core
from vorn_core.db import events
from vorn_core.db.events import Events
from vorn_core.metrics import accuracy, true_pos_rate
from vorn_core.model import DefaultRandomForestClassifier, Model
from vorn_core.pipeline import Pipeline, PipelineState
from vorn_core.pipelines import (DataPipeline, FitSegmentStep, GetGroupLabelStep, IdentifyBiasedSegmentPipeline,
                                 ProfilerStep, ProtectedStatsStep, RankBiasedSegmentsStep)
from vorn_core.pipelines import identify_pipeline as module
from vorn_core.store import Store

LEAK = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results"
)


@pytest.fixture
def identify_events():
    seen = []
    handlers = {}
    for event in (Events.IDENTIFY_PIPELINE_CREATED, Events.IDENTIFY_PIPELINE_RUN):
        handlers[event] = lambda p, event=event: seen.append((event, p, p.parent_id))
        events.register_handler(event, handlers[event])
    yield seen
    for event, handler in handlers.items():
        events.EVENT_HANDLERS[event].remove(handler)


# The data pipeline's record id, as the tests set it: one the worker's database, which numbers the
# records of all the tests a worker runs, does not reach, so that no new record has it too.
PARENT_ID = 1_000_017


@pytest.fixture
def data_pipeline(dataset, bias_params):
    p = DataPipeline(dataset=dataset, bias_params=bias_params, model=DefaultRandomForestClassifier())
    p.id = PARENT_ID
    return p


def test_class_signature_and_exports():
    sig = inspect.signature(IdentifyBiasedSegmentPipeline)
    assert list(sig.parameters) == ["pipeline", "identify_model", "train_model_segment", "nr_clusters",
                                    "cluster_labels", "group_def", "steps", "store", "fit_metrics", "bias_metric",
                                    "cutoff", "name", "random_seed"]
    p = sig.parameters
    assert p["pipeline"].annotation is Pipeline
    assert isinstance(p["identify_model"].default, DefaultRandomForestClassifier)
    assert p["group_def"].default == ["cluster_level", "feature_level"] and p["fit_metrics"].default == [accuracy]
    assert (p["bias_metric"].default, p["cutoff"].default, p["name"].default, p["random_seed"].default) == (
        true_pos_rate, 0.4, "IdentifyPipeline", 4)
    assert IdentifyBiasedSegmentPipeline.__doc__.startswith("Pipeline segments the training dataset")
    assert [k for k in vars(IdentifyBiasedSegmentPipeline) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "from_debias_pipeline", "get_debias_params_by_key", "get_debias_params_all",
        "get_metrics_for_pipeline", "get_protected_metrics", "get_diff_metrics", "get_issues", "get_profile",
        "get_dataset", "auto_debias", "run"]
    fd = inspect.signature(IdentifyBiasedSegmentPipeline.from_debias_pipeline).parameters
    assert list(fd) == ["debias_pipeline", "identify_model", "kwargs"]
    assert fd["debias_pipeline"].annotation == "debias_pipeline.DebiasPipeline" and fd["identify_model"].annotation is Model
    assert IdentifyBiasedSegmentPipeline.from_debias_pipeline.__doc__.startswith(
        "Create a new identify pipeline from a debias pipeline")
    assert vorn_core.IdentifyBiasedSegmentPipeline is IdentifyBiasedSegmentPipeline is module.IdentifyBiasedSegmentPipeline
    assert module.debias_pipeline is vorn_core.pipelines.debias_pipeline


def test_default_steps_are_new_objects_with_the_arguments(data_pipeline):
    fit_metrics = [accuracy, true_pos_rate]
    p = IdentifyBiasedSegmentPipeline(data_pipeline, nr_clusters=3, cluster_labels=[1], group_def=["feature_level"],
                                      train_model_segment=True, fit_metrics=fit_metrics, cutoff=0.25, steps=[])
    kinds = [GetGroupLabelStep, FitSegmentStep, RankBiasedSegmentsStep, ProfilerStep, ProtectedStatsStep]
    assert [type(s) for s in p.steps] == kinds
    label, fit, rank, prof, stats = p.steps
    assert (label.nr_clusters, label.cluster_labels, label.group_def) == (3, [1], ["feature_level"])
    assert fit.model is p.model and fit.fit_metrics is fit_metrics and fit.bias_metric is true_pos_rate
    assert fit.train_model_segment is True and rank.cutoff == 0.25
    assert (prof.descriptive_metric, prof.index_threshold, prof.limited_features_threshold,
            prof.group_threshold) == (np.mean, 20, 0.2, 1000)
    assert vars(stats) == dict(sampling_threshold=80, skew_threshold=0.2, limited_features_threshold=0.2,
                               correlation_threshold=0.2, proxy_threshold=0.5, group_threshold=1000)
    other = IdentifyBiasedSegmentPipeline(data_pipeline)
    assert all(a is not b for a, b in zip(p.steps, other.steps))

    mine = [RankBiasedSegmentsStep()]
    assert IdentifyBiasedSegmentPipeline(data_pipeline, steps=mine, cutoff=0.9).steps is mine


def test_store_attributes_and_shared_lists(data_pipeline, identify_events, caplog):
    with caplog.at_level(logging.WARNING):
        p = IdentifyBiasedSegmentPipeline(data_pipeline, name="Find", random_seed=9)
    assert p.store.dataset is data_pipeline.store.dataset
    for f in ("computed_metrics", "protected_metrics", "diff_metrics"):
        assert getattr(p.store, f) is getattr(data_pipeline.store, f)
    assert (p.name, p.random_seed, p.parent_id, p.state) == ("Find", 9, PARENT_ID, PipelineState.IDLE)
    assert isinstance(p.id, int) and p.id != PARENT_ID  # the id of its own database record
    assert p.fit_metrics == [accuracy] and p.bias_metric is true_pos_rate
    assert p.log.name == "vorn_core.pipeline.Find"
    assert identify_events == [(Events.IDENTIFY_PIPELINE_CREATED, p, PARENT_ID)]
    assert caplog.records == []

    # neither store nor pipeline: three fresh lists, no parent
    alone = IdentifyBiasedSegmentPipeline()
    assert alone.parent_id is None and alone.get_diff_metrics() == [] and alone.get_metrics_for_pipeline() == []
    with pytest.raises(AttributeError, match="dataset"):
        alone.get_dataset()

    # a given store is used as it is, and the pipeline still gives parent_id
    store = Store()
    given = IdentifyBiasedSegmentPipeline(data_pipeline, store=store)
    assert given.store is store and given.parent_id == PARENT_ID and store.computed_metrics == []
    assert store.computed_metrics is not data_pipeline.store.computed_metrics


def test_without_a_model_each_pipeline_gets_its_own(data_pipeline, caplog):
    a = IdentifyBiasedSegmentPipeline(data_pipeline)
    b = IdentifyBiasedSegmentPipeline(data_pipeline)
    default = inspect.signature(IdentifyBiasedSegmentPipeline).parameters["identify_model"].default
    assert isinstance(a.model, DefaultRandomForestClassifier) and a.model is not b.model
    assert default not in (a.model, b.model) and a.steps[1].model is a.model
    # the shared default fitted elsewhere never reaches a new pipeline
    default.model_fitted = object()
    try:
        with caplog.at_level(logging.WARNING):
            c = IdentifyBiasedSegmentPipeline(data_pipeline)
        assert c.model.model_fitted is None and caplog.records == []
    finally:
        default.model_fitted = None

    fitted = Model(model_architecture=object(), model_fitted=object())
    with caplog.at_level(logging.WARNING):
        d = IdentifyBiasedSegmentPipeline(data_pipeline, identify_model=fitted)
    assert d.model is fitted and [r.getMessage() for r in caplog.records] == [LEAK]


def test_run_raises_the_run_event_also_after_a_failure(identify_events):
    p = IdentifyBiasedSegmentPipeline()  # no dataset: the first step fails
    assert p.run() is None
    assert p.state == PipelineState.FAILED
    assert [e for e, _, _ in identify_events] == [Events.IDENTIFY_PIPELINE_CREATED, Events.IDENTIFY_PIPELINE_RUN]


def test_getters(data_pipeline, bias_params):
    p = IdentifyBiasedSegmentPipeline(data_pipeline)
    assert p.get_debias_params_all() is bias_params
    assert p.get_debias_params_by_key("protected") == "sex" and p.get_debias_params_by_key("nothing") is None
    assert p.get_dataset() is data_pipeline.store.dataset and p.auto_debias() is None
    assert p.get_protected_metrics() is data_pipeline.store.protected_metrics
    for getter, field in [(p.get_issues, "issues_summary"), (p.get_profile, "profiler_dataframe_top5")]:
        with pytest.raises(AttributeError, match=field):
            getter()
    p.store.profiler_dataframe_top5 = table = object()
    assert p.get_profile() is table


def fake_debias(data_pipeline, repaired):
    store = Store(parent_store=data_pipeline.store)
    store.repaired_datasets = repaired
    return types.SimpleNamespace(store=store, data_pipeline=data_pipeline)


def test_from_debias_pipeline(data_pipeline, dataset, bias_params):
    repaired = [object(), dataset]
    debias = fake_debias(data_pipeline, repaired)
    p = IdentifyBiasedSegmentPipeline.from_debias_pipeline(debias, name="Again", nr_clusters=2)
    assert type(p) is IdentifyBiasedSegmentPipeline and p.name == "Again" and p.steps[0].nr_clusters == 2
    assert p.get_dataset() is dataset and p.get_debias_params_all() is bias_params and p.parent_id == PARENT_ID
    default = inspect.signature(IdentifyBiasedSegmentPipeline.from_debias_pipeline).parameters["identify_model"]
    assert isinstance(p.model, DefaultRandomForestClassifier) and p.model is not default.default

    class Mine(IdentifyBiasedSegmentPipeline):
        pass

    mdl = DefaultRandomForestClassifier()
    assert type(Mine.from_debias_pipeline(debias, identify_model=mdl)) is Mine
    assert Mine.from_debias_pipeline(debias, mdl).model is mdl

    with pytest.raises(IndexError):
        IdentifyBiasedSegmentPipeline.from_debias_pipeline(fake_debias(data_pipeline, []))
    with pytest.raises(TypeError, match=r"^vorn_core\.pipelines\.identify_pipeline\.IdentifyBiasedSegmentPipeline\(\) "
                                        "got multiple values for keyword argument 'store'$"):
        IdentifyBiasedSegmentPipeline.from_debias_pipeline(debias, store=Store())
    with pytest.raises(AttributeError):
        IdentifyBiasedSegmentPipeline.from_debias_pipeline(types.SimpleNamespace(store=debias.store))
