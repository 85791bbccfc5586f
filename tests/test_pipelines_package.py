"""The vorn_core.pipelines subpackage and its export list."""
import importlib

import vorn_core
import vorn_core.pipelines as pipelines
from vorn_core.pipeline import Pipeline, Step

ALL = [
    "DataPipeline", "DebiasPipeline", "IdentifyBiasedSegmentPipeline", "RepairSegmentPipeline", "FitModelStep",
    "CalculateMetricsStep", "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep",
    "ResampleBiasedSegmentsStep", "resample_group", "make_repaired_dataset", "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
    "ProfilerStep", "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline",
]
HOME = {
    "DataPipeline": "data_pipeline", "DebiasPipeline": "debias_pipeline",
    "EvaluateSourcesBiasStep": "debias_pipeline", "IdentifyBiasedSegmentPipeline": "identify_pipeline",
    "RepairSegmentPipeline": "repair_pipeline", "EvaluateDebiasPipeline": "evaluate_debias_pipeline",
}
MODULES = ["data_pipeline", "debias_pipeline", "identify_pipeline", "repair_pipeline", "evaluate_debias_pipeline",
           "steps"]


def test_star_import_gives_exactly_the_export_list():
    assert pipelines.__all__ == ALL
    ns = {}
    exec("from vorn_core.pipelines import *", ns)
    assert sorted(set(ns) - {"__builtins__"}) == sorted(ALL)


def test_namespace_and_identity():
    public = {k for k in vars(pipelines) if not k.startswith("_")}
    assert public == set(ALL) | set(MODULES)
    assert pipelines.__doc__ is None
    for name in ALL:
        module = importlib.import_module("vorn_core.pipelines." + HOME.get(name, "steps"))
        assert getattr(pipelines, name) is getattr(module, name)
        assert getattr(vorn_core, name) is getattr(pipelines, name)
    assert not hasattr(pipelines, "generate_cluster_labels")


def test_classes_of_later_features_exist_with_their_bases():
    for name in ("DebiasPipeline", "IdentifyBiasedSegmentPipeline", "RepairSegmentPipeline",
                 "EvaluateDebiasPipeline"):
        assert issubclass(getattr(pipelines, name), Pipeline)
    assert pipelines.EvaluateSourcesBiasStep.__bases__ == (Step,)
