"""Identification end to end: German credit after the data pipeline, and
synthetic tables with and without a planted bias."""
import logging
import os

import numpy as np
import pytest

import synthetic
from vorn_core import (DataPipeline, DefaultRandomForestClassifier, DefaultXGBoostClassifier, EncodeLabels,
                       dataset_loader_from_pandas, flag_biased_groups, load_obj, load_sample, save_obj)
from vorn_core.pipeline import PipelineState
from vorn_core.pipelines import IdentifyBiasedSegmentPipeline

pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::RuntimeWarning")


def test_german_credit(german_bias):
    loader = dataset_loader_from_pandas(load_sample("german_credit"), label="class", bias_params=german_bias,
                                        transforms=[EncodeLabels])
    data = DataPipeline(dataset_loader=loader, model=DefaultRandomForestClassifier())
    data.run()
    p = IdentifyBiasedSegmentPipeline(data)  # the default steps
    p.run()
    assert p.state == PipelineState.COMPLETE
    s = p.store
    ds = s.dataset
    clusters = [k for k in s.all_segment_labels if not isinstance(k, str)]
    assert clusters == list(range(10)) and s.segmentation_function == "kmeans"
    segmentations = [clusters] + [[k for k in s.all_segment_labels if isinstance(k, str) and k.endswith("__" + c)]
                                  for c in ds.col["cat_col"]]
    for labels in segmentations:
        assert labels and (sum(s.segment_labels[k].astype(int) for k in labels) == 1).all()
    assert len(s.segment_labels) == len(s.all_segment_labels)
    expected = flag_biased_groups(s.segment_bias_metrics, 0.4)
    assert getattr(s, "biased_segment_labels", []) == expected
    assert s.thresholds[:5] == [("RankBiasedSegmentsStep", "cutoff", 0.4),
                                ("ProfilerStep", "descriptive_metric", np.mean), ("ProfilerStep", "index_threshold", 20),
                                ("ProfilerStep", "limited_features_threshold", 0.2),
                                ("ProfilerStep", "group_threshold", 1000)]
    # 600 training rows: no segment reaches the default group_threshold of 1000
    assert s.profiler_dataframe_clean.empty and list(s.profiler_dataframe_clean.columns) == [
        "segment", "feature_name", "feature_all_statistic", "feature_segment_statistic", "feature_segment_index",
        "feature_index_ranking", "comparison_with_average", "group_volume", "rank_index", "equal_opp_diff",
        "limited_features_issue"]
    assert p.get_profile() is s.profiler_dataframe_top5 and p.get_profile().empty
    assert s.profiler_json.startswith('{"columns":["segment","feature_name"')
    assert p.get_issues() is s.issues_summary


def planted_run(bias_level):
    frame, bias = synthetic.make_table(4000, seed=1, bias_level=bias_level)
    loader = dataset_loader_from_pandas(frame, label=synthetic.LABEL, bias_params=bias,
                                        cat_col=synthetic.cat_cols(frame), cont_col=synthetic.cont_cols(frame))
    data = DataPipeline(dataset_loader=loader, model=DefaultRandomForestClassifier())
    logging.disable(logging.WARNING)
    try:
        data.run()
        p = IdentifyBiasedSegmentPipeline(data)  # the default identification
        p.run()
        assert p.state == PipelineState.COMPLETE
        return p.store
    finally:
        logging.disable(logging.NOTSET)


def test_planted_bias_is_flagged_and_a_clean_table_is_not():
    planted = planted_run(("cat_1", 2))
    levels = [k for k in planted.biased_segment_labels if isinstance(k, str)]
    assert levels[0] == "2__cat_1"  # the most biased level, a cluster overlapping it may come first
    clean = planted_run(None)
    def strong(store):  # feature levels only: k-means clusters change with scikit-learn's default n_init
        return [k for k, v in store.segment_bias_metrics.items() if isinstance(k, str) and v > 0.15]

    assert "2__cat_1" in strong(planted) and strong(clean) == []
    assert clean.segment_bias_metrics["2__cat_1"] < planted.segment_bias_metrics["2__cat_1"] / 2
    assert np.isfinite(planted.segment_bias_metrics["2__cat_1"])


# the tables that list segments, and the per-segment results of the store
TABLES = ("sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final",
          "profiler_dataframe_clean", "profiler_dataframe_top5")
PER_SEGMENT = ("segment_data", "segment_fit_metrics", "segment_bias_metrics", "segment_bias_metrics_segment",
               "segment_bias_metrics_protected")


@pytest.fixture(scope="module")
def holed():
    """An XGBoost identification of a table missing some cat_1 levels, with a user's cluster
    labels missing for every seventh row: (pipeline, table, rows without a level, cluster labels)."""
    frame, bias = synthetic.make_table(15_000, seed=2, bias_level=("cat_1", 2), missing=("cat_1", 0.12))
    loader = dataset_loader_from_pandas(frame, label=synthetic.LABEL, bias_params=bias,
                                        cat_col=synthetic.cat_cols(frame), cont_col=synthetic.cont_cols(frame))
    data = DataPipeline(dataset_loader=loader, model=DefaultXGBoostClassifier())
    x = data.store.dataset.x_train
    clusters = (x[:, 3] > 50).astype(float)
    clusters[::7] = np.nan
    logging.disable(logging.WARNING)
    try:
        data.run()
        p = IdentifyBiasedSegmentPipeline(data, identify_model=DefaultXGBoostClassifier(), cluster_labels=clusters)
        p.run()
    finally:
        logging.disable(logging.NOTSET)
    assert p.state == PipelineState.COMPLETE
    return p, frame, np.isnan(x[:, 1]), clusters


def test_missing_values_form_segments_of_an_xgboost_identification(holed):
    # XGBoost fits a categorical column with missing values; the rows without a level and those
    # without a user's cluster label each form a segment, large enough for every table
    p, frame, holes, clusters = holed
    s = p.store
    assert s.all_segment_labels[:3] == [0.0, 1.0, "nan"]
    segmentations = [s.all_segment_labels[:3]] + [[k for k in s.all_segment_labels[3:] if k.endswith("__" + c)]
                                                  for c in synthetic.cat_cols(frame)]
    assert segmentations[2] == ["0__cat_1", "1__cat_1", "2__cat_1", "3__cat_1", "nan__cat_1"]
    for labels in segmentations:
        assert (sum(s.segment_labels[k].astype(int) for k in labels) == 1).all()
    np.testing.assert_array_equal(s.segment_labels["nan__cat_1"], holes)
    np.testing.assert_array_equal(s.segment_labels["nan"], np.isnan(clusters))
    assert {"nan", "nan__cat_1"} <= set(s.segment_bias_metrics)
    for table in TABLES:
        segments = getattr(s, table).segment
        assert (segments == "nan").any() and (segments == "nan__cat_1").any(), table
    sampling = s.sampling_dataframe_clean.set_index("segment")
    assert sampling.loc["nan__cat_1", "group_volume"] == holes.sum()
    assert "2__cat_1" in s.biased_segment_labels


def test_every_label_finds_its_entries_after_a_pickle_round_trip(holed, tmp_path):
    p, _, _, _ = holed
    save_obj(p.store, "store", str(tmp_path) + os.sep)
    s = load_obj("store", tmp_path)
    assert s.all_segment_labels == p.store.all_segment_labels
    for label in s.all_segment_labels:
        np.testing.assert_array_equal(s.segment_labels[label], p.store.segment_labels[label])
        for field in PER_SEGMENT:
            assert label in getattr(s, field), (field, label)
    assert set(s.biased_segment_labels) <= set(s.all_segment_labels)
    for table in TABLES:
        assert set(getattr(s, table).segment) <= set(s.all_segment_labels), table
