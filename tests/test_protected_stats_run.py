"""Protected-group statistics inside the identify pipeline: German credit after
the data pipeline, and the planted-bias synthetic table."""
import json
import logging
import types

import pytest

import synthetic
from vorn_core import (BiasParams, DataPipeline, DefaultLogisticRegression, EncodeLabels, dataset_loader_from_pandas,
                       load_sample)
from vorn_core.pipeline import PipelineState
from vorn_core.pipelines import (FitSegmentStep, GetGroupLabelStep, IdentifyBiasedSegmentPipeline, ProfilerStep,
                                 ProtectedStatsStep, RankBiasedSegmentsStep)

pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::RuntimeWarning")

COLUMNS = {
    "sampling_dataframe_clean": ["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
                                 "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"],
    "proxy_dataframe_clean": ["segment", "feature_name", "correlation", "proxy_issue", "group_volume", "rank_proxy"],
    "corr_dataframe_clean": ["segment", "feature_name", "corr_privileged", "corr_unprivileged",
                             "correlation_difference", "correlation_issue", "group_volume", "rank_corr_diff"],
    "issues_dataframe_final": ["segment", "issue", "features"],
    "issues_summary": ["issue", "features", "segments"],
}
TEXTS = {"sampling_dataframe_clean": "sampling_json", "proxy_dataframe_clean": "proxy_json",
         "corr_dataframe_clean": "corr_json", "issues_dataframe_final": "issues_json",
         "issues_summary": "issues__summary_json"}


def quiet(run):
    logging.disable(logging.WARNING)
    try:
        run()
    finally:
        logging.disable(logging.NOTSET)


@pytest.fixture(scope="module")
def german_identify():
    bias = BiasParams(protected="sex", privileged="male", unprivileged="female",
                                positive_outcome_label="good", negative_outcome_label="bad")
    loader = dataset_loader_from_pandas(load_sample("german_credit"), label="class", bias_params=bias,
                                        transforms=[EncodeLabels])
    data = DataPipeline(dataset_loader=loader, model=DefaultLogisticRegression())
    quiet(data.run)
    p = IdentifyBiasedSegmentPipeline(data, identify_model=DefaultLogisticRegression())
    assert isinstance(p.steps[3], ProfilerStep) and isinstance(p.steps[4], ProtectedStatsStep)
    quiet(p.run)
    return p


def test_german_credit_default_run(german_identify):
    p = german_identify
    assert p.state == PipelineState.COMPLETE
    store = p.store
    for table, columns in COLUMNS.items():
        frame = getattr(store, table)
        assert list(frame.columns) == columns
        assert json.loads(getattr(store, TEXTS[table]))["columns"] == columns
    # 600 training rows: no segment reaches the default group_threshold of 1000
    for table in ["sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean"]:
        assert getattr(store, table).empty
    assert p.get_issues() is store.issues_summary
    assert set(store.issues_summary["issue"]) <= {"low_volume_group", "missing_sample"}
    assert sorted(store.issues_summary["segments"].iloc[0], key=str) == sorted(store.segment_labels, key=str)
    assert [t for t in store.thresholds if t[0] == "ProtectedStatsStep"] == [
        ("ProtectedStatsStep", "group_threshold", 1000), ("ProtectedStatsStep", "sampling_threshold", 80),
        ("ProtectedStatsStep", "skew_threshold", 0.2), ("ProtectedStatsStep", "correlation_threshold", 0.2),
        ("ProtectedStatsStep", "limited_features_threshold", 0.2)]


def test_german_credit_personal_status_is_a_proxy_of_sex(german_identify):
    store = german_identify.store
    ProtectedStatsStep(group_threshold=1).execute(logging.getLogger("test"), types.SimpleNamespace(store=store))
    proxy = store.proxy_dataframe_clean
    rows = proxy[proxy["feature_name"] == "personal_status"]
    assert len(rows) == len(store.segment_labels)
    flagged = set(rows.loc[rows["correlation"].abs() > 0.5, "segment"])
    assert set(rows.loc[rows["proxy_issue"] == "proxy_issue", "segment"]) == flagged
    assert len(flagged) > len(store.segment_labels) / 2
    issues = store.issues_dataframe_final
    listed = {s for s, i, f in issues.itertuples(index=False) if i == "proxy_issue" and "personal_status" in f}
    assert listed == flagged


def planted_identify(bias_level):
    frame, bias = synthetic.make_table(4000, seed=1, bias_level=bias_level)
    loader = dataset_loader_from_pandas(frame, label=synthetic.LABEL, bias_params=bias,
                                        cat_col=synthetic.cat_cols(frame), cont_col=synthetic.cont_cols(frame))
    data = DataPipeline(dataset_loader=loader, model=DefaultLogisticRegression())
    quiet(data.run)
    model = DefaultLogisticRegression()
    p = IdentifyBiasedSegmentPipeline(data, identify_model=model, steps=[
        GetGroupLabelStep(group_def=["feature_level"]), FitSegmentStep(model=model), RankBiasedSegmentsStep(),
        ProtectedStatsStep(group_threshold=100)])
    quiet(p.run)
    assert p.state == PipelineState.COMPLETE
    return p.store


def test_planted_segment_has_a_skew_issue():
    def skewed(store):
        issues = store.issues_dataframe_final
        return set(issues.loc[issues["issue"] == "skewed_unpriv_sample", "segment"])

    assert "2__cat_1" in skewed(planted_identify(("cat_1", 2)))
    assert "2__cat_1" not in skewed(planted_identify(None))
