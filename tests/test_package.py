"""The package entry: its export list, and every exported name is the object
its defining module holds."""
import sys

import vorn_core
from vorn_core.db import handlers

ALL = [
    "BiasParams", "Dataset", "DatasetLoader", "dataset_loader_from_pandas", "dataset_loader_from_csv",
    "split_dataset", "guess_cont_cat_col", "save_obj", "load_obj", "flag_biased_groups", "Dropna", "EncodeLabels",
    "Pipeline", "Step", "DataPipeline", "DebiasPipeline", "IdentifyBiasedSegmentPipeline", "RepairSegmentPipeline",
    "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep", "resample_group",
    "make_repaired_dataset", "Model", "DefaultRandomForestClassifier", "DefaultXGBoostClassifier",
    "DefaultLogisticRegression", "accuracy", "true_pos_rate", "true_neg_rate", "equal_opportunity",
    "demographic_parity", "equal_odds_tnr", "equal_odds_tpr", "metric_diff", "metric_protected", "Store",
    "FitModelStep", "CalculateMetricsStep", "FitSegmentStep", "GetGroupLabelStep", "RankBiasedSegmentsStep",
    "FitRepairedModelStep", "CalculateRepairedMetricsStep", "load_sample", "predictions_changed",
    "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep",
    "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "PipelineState", "__version__",
]


def test_export_list_in_order():
    assert vorn_core.__all__ == ALL and len(ALL) == 56


def test_every_name_is_its_defining_modules_object():
    for name in ALL[:-1]:
        obj = getattr(vorn_core, name)
        home = sys.modules[obj.__module__]
        assert home.__name__.startswith("vorn_core.") and getattr(home, name) is obj, name
    assert vorn_core.DataPipeline is vorn_core.pipelines.DataPipeline
    assert vorn_core.startup is handlers.startup and "startup" not in vorn_core.__all__
