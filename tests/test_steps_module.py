"""The steps module's top level: imported names, definition order, class
statements, constructor defaults and annotations."""
import abc
import inspect
import json
import logging
import typing

import numpy as np
import pandas as pd
import pytest

import vorn_core.metrics as metrics
from vorn_core.model import Model
from vorn_core.pipeline import Step
from vorn_core.pipelines import steps

IMPORTED = [
    "Logger", "Callable", "List", "Type", "np", "DataFrame", "KMeans", "entropy", "NearestNeighbors",
    "StandardScaler", "json", "pd", "accuracy", "metric_diff", "predictions_changed", "true_pos_rate",
    "metric_protected", "Model", "Step", "Dataset", "flag_biased_groups", "split_dataset",
]
DEFINED = [
    "FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep", "generate_cluster_labels", "FitSegmentStep",
    "RankBiasedSegmentsStep", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep", "resample_group",
    "make_repaired_dataset", "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
    "ProfilerStep", "ProtectedStatsStep",
]
FUNCTIONS = {"generate_cluster_labels", "resample_group", "make_repaired_dataset", "make_binned_dataset"}
STEP_CLASSES = [n for n in DEFINED if n not in FUNCTIONS]
PLAIN_EXECUTE = {"GetGroupLabelStep", "FitSegmentStep", "BinningStep", "NearestNeighborsStep", "ProfilerStep",
                 "ProtectedStatsStep"}


def test_namespace_holds_the_imports_then_the_definitions_in_order():
    public = [k for k in vars(steps) if not k.startswith("_")]
    assert public == IMPORTED + DEFINED


def test_imported_names_are_the_objects_themselves():
    assert steps.Logger is logging.Logger
    assert (steps.Callable, steps.List, steps.Type) == (typing.Callable, typing.List, typing.Type)
    assert steps.np is np and steps.pd is pd and steps.json is json
    assert steps.DataFrame is pd.DataFrame
    assert steps.true_pos_rate is metrics.true_pos_rate and steps.predictions_changed is metrics.predictions_changed
    assert steps.Model is Model and steps.Step is Step


def test_star_import_binds_every_public_name():
    ns = {}
    exec("from vorn_core.pipelines.steps import *", ns)
    assert set(ns) - {"__builtins__"} == set(IMPORTED + DEFINED)


@pytest.mark.parametrize("name", STEP_CLASSES)
def test_step_class_statement(name):
    cls = getattr(steps, name)
    assert cls.__bases__ == (Step,)
    assert type(cls) is abc.ABCMeta
    assert cls.__module__ == "vorn_core.pipelines.steps" and cls.__qualname__ == name
    own = [k for k in vars(cls) if k not in ("__module__", "__doc__", "__qualname__", "__abstractmethods__",
                                              "_abc_impl", "__dict__", "__weakref__")]
    assert own == ["__init__", "execute"]
    assert cls.__abstractmethods__ == frozenset()
    assert cls.__init__.__doc__ is None and cls.execute.__doc__ is None
    params = list(inspect.signature(cls.execute).parameters)
    assert params == (["self", "log", "pipeline"] if name in PLAIN_EXECUTE else ["self", "log", "pipeline", "kwargs"])


def _defaults(cls):
    return {p.name: p.default for p in list(inspect.signature(cls.__init__).parameters.values())[1:]}


EMPTY = inspect.Parameter.empty


@pytest.mark.parametrize(
    "name, defaults",
    [
        ("FitModelStep", {"x": EMPTY, "y": EMPTY, "refit": True}),
        ("CalculateMetricsStep", {"x": None, "pred": None, "label": None, "protected": None, "bias_params": None,
                                  "metrics": [metrics.true_pos_rate]}),
        ("GetGroupLabelStep", {"nr_clusters": None, "cluster_labels": None, "group_def": None}),
        ("FitSegmentStep", {"model": EMPTY, "fit_metrics": [metrics.accuracy], "bias_metric": metrics.true_pos_rate,
                            "train_model_segment": False}),
        ("RankBiasedSegmentsStep", {"cutoff": 0.4}),
        ("ResampleBiasedSegmentsStep", {"ratio_resample": 1, "feature_list": None}),
        ("ResampleUnbiasedSegmentsStep", {"ratio_resample": 1, "feature_list": None}),
        ("ResampleCustomSegmentsStep", {"ratio_resample": 1, "segment_masks": None}),
        ("FitRepairedModelStep", {"repaired_dataset_index": None, "repaired_dataset_id": None, "refit": True}),
        ("CalculateRepairedMetricsStep", {"repaired_dataset_index": None, "repaired_dataset_id": None, "pred": None,
                                          "step_metrics": []}),
        ("CalculatePipelineChangeStatsStep", {"baseline_pipeline": None, "metrics": [metrics.predictions_changed]}),
        ("BinningStep", {"binning_quantiles": [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]}),
        ("NearestNeighborsStep", {"n_neighbors": 10, "scale_data": True}),
        ("ProfilerStep", {"descriptive_metric": np.mean, "index_threshold": 20, "limited_features_threshold": 0.2,
                          "group_threshold": 1000}),
        ("ProtectedStatsStep", {"sampling_threshold": 80, "skew_threshold": 0.2, "limited_features_threshold": 0.2,
                                "correlation_threshold": 0.2, "proxy_threshold": 0.5, "group_threshold": 1000}),
    ],
)
def test_constructor_defaults_and_stored_attributes(name, defaults):
    cls = getattr(steps, name)
    got = _defaults(cls)
    assert got == defaults
    # the exact types: ints stay ints, floats stay floats
    assert [type(v) for v in got.values()] == [type(v) for v in defaults.values()]
    required = [k for k, v in defaults.items() if v is EMPTY]
    step = cls(*[object() for _ in required])
    attrs = {("nr_neighbors" if k == "n_neighbors" else k): k for k in defaults}
    for attr, param in attrs.items():
        if defaults[param] is not EMPTY:
            assert getattr(step, attr) is got[param]
    assert set(vars(step)) == set(attrs)
    assert isinstance(step, Step)


def test_binning_levels_start_with_the_integer_zero():
    levels = _defaults(steps.BinningStep)["binning_quantiles"]
    assert type(levels[0]) is int and all(type(q) is float for q in levels[1:])


def test_constructor_stores_the_very_objects_given():
    x, y, marker = np.zeros((2, 1)), np.zeros(2), object()
    step = steps.FitModelStep(x, y, refit=marker)
    assert step.x is x and step.y is y and step.refit is marker
    nn = steps.NearestNeighborsStep(n_neighbors=5)
    assert nn.nr_neighbors == 5
    with pytest.raises(AttributeError):
        nn.n_neighbors


@pytest.mark.parametrize(
    "cls, param",
    [(steps.CalculateMetricsStep, "metrics"), (steps.FitSegmentStep, "fit_metrics"),
     (steps.CalculateRepairedMetricsStep, "step_metrics"), (steps.CalculatePipelineChangeStatsStep, "metrics"),
     (steps.BinningStep, "binning_quantiles")],
)
def test_list_defaults_are_shared_by_every_step_built_without_them(cls, param):
    args = [Model(model_architecture=object())] if cls is steps.FitSegmentStep else []
    first, second = cls(*args), cls(*args)
    assert getattr(first, param) is getattr(second, param)
    own = []
    assert getattr(cls(*args, **{param: own}), param) is own


def test_appending_to_a_shared_default_changes_every_such_step():
    before = steps.BinningStep()
    try:
        before.binning_quantiles.append(0.95)
        assert len(steps.BinningStep().binning_quantiles) == 11
    finally:
        before.binning_quantiles.pop()


def test_required_arguments():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'model'"):
        steps.FitSegmentStep()
    with pytest.raises(TypeError, match=r"missing 2 required positional arguments: 'x' and 'y'"):
        steps.FitModelStep()


def test_docstrings():
    assert steps.FitModelStep.__doc__ == "Step for training the model"
    assert steps.GetGroupLabelStep.__doc__ == "Step for generating cluster labels"
    assert steps.FitRepairedModelStep.__doc__ == "Fit the model to a repaired dataset in the pipeline store."
    for name in ("CalculateMetricsStep", "RankBiasedSegmentsStep", "CalculateRepairedMetricsStep"):
        assert getattr(steps, name).__doc__ is None
    starts = {
        "FitSegmentStep": " Fit a model to every segment in the training dataset",
        "ResampleBiasedSegmentsStep": " Equalizes rows with positive and negative outcome for privileged and",
        "ResampleUnbiasedSegmentsStep": " Equalizes rows with positive and negative outcome for privileged and",
        "ResampleCustomSegmentsStep": " Equalizes rows with positive and negative outcome for privileged and",
        "CalculatePipelineChangeStatsStep": " Summarize changes in predictions for the validation dataset between a",
        "BinningStep": " Bin the dataset",
        "NearestNeighborsStep": " Calculate nearest neighbors for the pipeline dataset.",
        "ProfilerStep": " Calculate entropy for every group * feature combination",
        "ProtectedStatsStep": " Calculate stats for unprivileged vs. privileged groups",
    }
    for name, start in starts.items():
        assert getattr(steps, name).__doc__.startswith(start), name
    assert steps.make_binned_dataset.__doc__ == " create a binned dataset"


def test_annotations():
    assert steps.generate_cluster_labels.__annotations__ == {"return": np.ndarray}
    assert _defaults_of(steps.generate_cluster_labels) == {"seed": 2}
    for name in ("RankBiasedSegmentsStep", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
                 "ResampleCustomSegmentsStep"):
        assert getattr(steps, name).execute.__annotations__ == {"return": None}
    assert steps.FitModelStep.execute.__annotations__ == {}
    assert steps.FitSegmentStep.__init__.__annotations__ == {
        "model": typing.Type[Model], "fit_metrics": typing.List[typing.Callable]}
    for cls, param in [(steps.CalculateMetricsStep, "metrics"), (steps.CalculateRepairedMetricsStep, "step_metrics"),
                       (steps.CalculatePipelineChangeStatsStep, "metrics")]:
        assert cls.__init__.__annotations__ == {param: typing.List}


def _defaults_of(fn):
    return {p.name: p.default for p in inspect.signature(fn).parameters.values() if p.default is not EMPTY}


@pytest.mark.parametrize("fn", ["resample_group", "make_repaired_dataset", "make_binned_dataset"])
def test_module_functions_take_nine_required_parameters(fn):
    params = inspect.signature(getattr(steps, fn)).parameters.values()
    assert len(params) == 9
    assert all(p.default is EMPTY and p.kind is p.POSITIONAL_OR_KEYWORD for p in params)


def test_execute_keyword_arguments(log, run_on):
    model = Model(model_architecture=object(), model_fitted=object())
    step = steps.FitModelStep(None, None, refit=False)
    assert step.execute(log, run_on(model=model), extra=1) is None
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        steps.GetGroupLabelStep().execute(log, run_on(), extra=1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        steps.BinningStep().execute(log, run_on(), extra=1)

