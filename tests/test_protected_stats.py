"""ProtectedStatsStep: the sampling, proxy, correlation-difference and issue
tables, the issue summary and their JSON texts, on stores filled by hand with the
segment fields the identification leaves."""
import json
import logging
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from vorn_core.biasparams import BiasParams
from vorn_core.dataset import Dataset
from vorn_core.pipelines.steps import GetGroupLabelStep, ProtectedStatsStep
from vorn_core.store import Store

from protected_stats_reference import reference_tables

BIAS = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
TABLES = ["sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final",
          "issues_summary"]
TEXTS = ["sampling_json", "proxy_json", "corr_json", "issues_json", "issues__summary_json"]
LOG = logging.getLogger("vorn_core.tests")
# pandas 2.2 and later sort the keys of an outer merge, which renumbers the rows of
# the issue table that the specified merges build; the step numbers them as the
# merges do on earlier versions (pinned in test_issue_table_rows)
MERGE_SORTS_KEYS = tuple(int(v) for v in pd.__version__.split(".")[:2]) >= (2, 2)


def make_store(x, y, prot, masks, bias_metrics=None, names=None, bias=BIAS):
    x = np.asarray(x)
    names = [f"f{i}" for i in range(x.shape[1])] if names is None else names
    ds = Dataset(x_train=x, y_train=np.asarray(y), protected_train=np.asarray(prot), x_valid=x[:2],
                 y_valid=np.asarray(y)[:2], protected_valid=np.asarray(prot)[:2],
                 col={"features_col": np.array(names), "cat_col": [], "cont_col": list(names)}, history=[], name="t")
    store = Store()
    store.dataset = ds
    store.bias_params = bias
    store.segment_labels = masks
    store.segment_bias_metrics = {k: 0.0 for k in masks} if bias_metrics is None else bias_metrics
    return store


def run(store, *args, **params):
    step = ProtectedStatsStep(*args, **params)
    assert step.execute(LOG, types.SimpleNamespace(store=store)) is None
    return step


def assert_like_reference(store, step):
    ref = reference_tables(store, step)
    for field, text in zip(TABLES, TEXTS):
        got, want = getattr(store, field), ref[field]
        if MERGE_SORTS_KEYS and field == "issues_dataframe_final":
            got, want = got.reset_index(drop=True), want.reset_index(drop=True)
        pd.testing.assert_frame_equal(got, want, check_exact=False, rtol=1e-12, atol=1e-15)
        assert got.to_json(orient="split") == want.to_json(orient="split"), text
        if not (MERGE_SORTS_KEYS and field == "issues_dataframe_final"):
            assert getattr(store, text) == ref[text], text


def random_case(seed, n=400, dtype=np.float64, order="C"):
    """Protected values and labels with a third value that belongs to no group,
    clusters, categorical levels, an overlapping segment, a one-row, an empty and
    a privileged-only segment; features with a constant, a proxy, a duplicate,
    a negative proxy and a label copy."""
    rng = np.random.default_rng(seed)
    prot = rng.choice([0, 1, 2], size=n, p=[0.45, 0.45, 0.1])
    y = rng.choice([0, 1, 5], size=n, p=[0.45, 0.45, 0.1])
    level = rng.integers(0, 4, n)
    noise = rng.normal(size=n).round(3)
    x = np.column_stack([noise, level, np.full(n, 3.0), prot + rng.normal(scale=0.5, size=n), noise,
                         -prot * 2.0 + rng.normal(scale=0.2, size=n), y + rng.normal(size=n)])
    x = np.asarray(x, dtype=dtype, order=order)
    cluster = rng.integers(0, 3, n)
    masks = {c: cluster == c for c in range(3)}
    masks.update({f"{v}__f1": level == v for v in range(4)})
    masks["high__f0"] = noise > 0.5
    masks["one"] = np.arange(n) == 7
    masks["none"] = np.zeros(n, bool)
    masks["priv_only"] = (prot == 1) & (level == 0)
    bias_metrics = {k: float(v) for k, v in zip(masks, rng.normal(0.1, 0.2, len(masks)))}
    bias_metrics[1] = np.nan
    return make_store(x, y, prot, masks, bias_metrics)


@pytest.mark.parametrize("dtype,order", [(np.float64, "C"), (np.float64, "F"), (np.float32, "C"), (np.int64, "C"),
                                         (np.float16, "C")])
@pytest.mark.parametrize("group_threshold", [1000, 60])
def test_tables_equal_the_pandas_formulation(dtype, order, group_threshold):
    store = random_case(1, dtype=dtype, order=order)
    step = run(store, group_threshold=group_threshold)
    assert_like_reference(store, step)


def test_cluster_segments_alone():
    store = random_case(8)
    store.segment_labels = {k: v for k, v in store.segment_labels.items() if isinstance(k, int)}
    store.segment_bias_metrics = {0: 0.5, 1: 0.1, 2: 0.3}
    step = run(store, group_threshold=50)
    assert_like_reference(store, step)


def test_masks_that_are_not_boolean_arrays_take_numpy_s_road():
    store = random_case(2)
    masks = store.segment_labels
    masks[0] = list(masks[0])
    step = run(store, group_threshold=50)
    assert_like_reference(store, step)


def test_large_segments_match_numpy():
    rng = np.random.default_rng(5)
    n = 200_000
    prot = rng.integers(0, 2, n)
    y = (rng.random(n) < 0.3 + 0.3 * prot).astype(np.int64)
    x = np.column_stack([rng.normal(1e3, 1.0, n), rng.normal(size=n) + prot, rng.integers(0, 5, n), y * 0.1])
    seg = rng.integers(0, 4, n)
    store = make_store(x, y, prot, {s: seg == s for s in range(4)} | {"all": np.ones(n, bool)})
    step = run(store)
    assert_like_reference(store, step)


@pytest.mark.parametrize("cluster", ["nan", np.nan], ids=["labelling step's", "caller's NaN"])
def test_missing_value_segments_equal_the_pandas_formulation(cluster):
    # the segments of rows without a level or a cluster label, as the labelling step makes them,
    # beside the others of their kind (the kernel reads segments that share no row together);
    # a caller's segment labelled NaN is grouped like the others too
    rng = np.random.default_rng(4)
    base = random_case(3).dataset
    x = base.x_train.copy()
    x[rng.random(len(x)) < 0.15, 1] = np.nan  # f1 holds the levels
    clusters = rng.integers(0, 3, len(x)).astype(float)
    clusters[rng.random(len(x)) < 0.1] = np.nan
    store = make_store(x, base.y_train, base.protected_train, {})
    store.dataset.col["cat_col"] = ["f1"]
    GetGroupLabelStep(cluster_labels=clusters, group_def=["cluster_level", "feature_level"]).execute(
        LOG, types.SimpleNamespace(store=store))
    labels = list(store.segment_labels)
    assert labels[3] == "nan" and labels[-1] == "nan__f1"
    labels[3] = cluster
    store.segment_labels = dict(zip(labels, store.segment_labels.values()))
    store.segment_bias_metrics = dict(zip(labels, rng.normal(0.1, 0.2, len(labels))))
    step = run(store, group_threshold=30)
    assert_like_reference(store, step)
    sampling = store.sampling_dataframe_clean
    assert sampling.segment.isin([cluster]).sum() == 1
    assert sampling.loc[sampling.segment == "nan__f1", "group_volume"].tolist() == [np.isnan(x[:, 1]).sum()]
    assert store.issues_dataframe_final.segment.isin([cluster]).any()


# ---------------------------------------------------------------- sample rules

def counted_rows(priv_pos, priv_neg, unpriv_pos, unpriv_neg, other=0):
    """Rows of one segment with the given group-and-outcome volumes, and `other`
    rows whose protected value belongs to no group."""
    prot = [1] * (priv_pos + priv_neg) + [0] * (unpriv_pos + unpriv_neg) + [7] * other
    y = [1] * priv_pos + [0] * priv_neg + [1] * unpriv_pos + [0] * unpriv_neg + [1] * other
    n = len(prot)
    x = np.column_stack([np.arange(n) % 3, np.arange(n) % 5]).astype(float)
    return make_store(x, y, prot, {0: np.ones(n, bool)})


@pytest.mark.parametrize("volumes,issue2,issue3", [
    ((30, 30, 20, 20), "no_issue", "no_issue"),                      # unprivileged index exactly 80
    ((31, 30, 20, 19), "low_unpriv_sample", "no_issue"),             # 39 against 61: index 78
    ((20, 20, 30, 30), "no_issue", "no_issue"),
    ((20, 19, 31, 30), "low_priv_sample", "no_issue"),
    ((3, 7, 5, 5), "no_issue", "no_issue"),                          # shares 0.5 and 0.3: difference 0.2
    ((5, 5, 8, 2), "no_issue", "skewed_priv_sample"),                # 0.8 against 0.5
    ((8, 2, 5, 5), "no_issue", "skewed_unpriv_sample"),
    ((0, 10, 5, 5), "missing_sample", "missing_sample"),
    ((5, 5, 5, 0), "missing_sample", "missing_sample"),
])
def test_sample_issues_at_their_thresholds(volumes, issue2, issue3):
    store = counted_rows(*volumes, other=3)
    run(store, group_threshold=1)
    row = store.sampling_dataframe_clean.iloc[0]
    assert tuple(row[["vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg"]]) == volumes
    assert row["group_volume"] == sum(volumes) + 3
    assert row["sample_issue1"] == ("missing_sample" if 0 in volumes else "no_issue")
    assert (row["sample_issue2"], row["sample_issue3"]) == (issue2, issue3)


# ---------------------------------------------------------------- proxy and correlation rules

def two_feature_store(seed=3, n=120):
    rng = np.random.default_rng(seed)
    prot = rng.integers(0, 2, n)
    y = rng.integers(0, 2, n)
    x = np.column_stack([prot + rng.normal(size=n), y * (1 + prot) + rng.normal(size=n)])
    return make_store(x, y, prot, {0: np.ones(n, bool)})


def test_proxy_rule_at_its_threshold():
    store = two_feature_store()
    ds = store.dataset
    exact = np.absolute(np.corrcoef(ds.x_train[:, 0], ds.protected_train)[0][1])
    for threshold, issue in [(exact, "no_issue"), (np.nextafter(exact, 0), "proxy_issue"),
                             (np.nextafter(exact, 1), "no_issue")]:
        run(store, proxy_threshold=float(threshold), group_threshold=1)
        table = store.proxy_dataframe_clean.set_index("feature_name")
        assert table.loc["f0", "proxy_issue"] == issue
        assert table.loc["f0", "correlation"] == np.corrcoef(ds.x_train[:, 0], ds.protected_train)[0][1]


def test_correlation_rule_at_its_threshold():
    store = two_feature_store()
    ds = store.dataset
    priv, unpriv = ds.protected_train == 1, ds.protected_train == 0

    def abs_corr(m):
        return np.absolute(np.corrcoef(ds.x_train[m][:, 1], ds.y_train[m])[0][1])

    exact = np.absolute(abs_corr(unpriv) - abs_corr(priv))
    for threshold, issue in [(exact, "correlation_issue"), (np.nextafter(exact, 1), "no_issue"),
                             (np.nextafter(exact, 0), "correlation_issue")]:
        run(store, correlation_threshold=float(threshold), group_threshold=1)
        table = store.corr_dataframe_clean.set_index("feature_name")
        assert table.loc["f1", "correlation_issue"] == issue
        assert table.loc["f1", "correlation_difference"] == exact


def test_proxy_ranks_signed_and_ties_share_a_rank():
    n = 200
    prot = np.tile([0, 1], n // 2)
    x = np.column_stack([prot * 1.0, prot * 1.0, -prot + 0.3 * np.sin(np.arange(n)), np.full(n, 2.0)])
    store = make_store(x, np.tile([0, 0, 1, 1], n // 4), prot, {0: np.ones(n, bool)})
    run(store, group_threshold=1)
    table = store.proxy_dataframe_clean
    assert list(table["feature_name"]) == ["f0", "f1", "f2", "f3"]
    assert list(table["rank_proxy"].iloc[:3]) == [1.5, 1.5, 3.0] and np.isnan(table["rank_proxy"].iloc[3])
    assert list(table["proxy_issue"]) == ["proxy_issue", "proxy_issue", "proxy_issue", "no_issue"]
    assert json.loads(store.proxy_json)["data"][3][2] is None


def test_a_group_without_rows_flags_every_feature():
    n = 50
    prot = np.ones(n, int)
    x = np.column_stack([np.arange(n), np.arange(n) % 7]).astype(float)
    store = make_store(x, np.arange(n) % 2, prot, {0: np.ones(n, bool)})
    run(store, group_threshold=1)
    corr = store.corr_dataframe_clean
    assert list(corr["correlation_issue"]) == ["correlation_issue"] * 2
    assert corr["rank_corr_diff"].isna().all() and corr["corr_unprivileged"].isna().all()
    issues = store.issues_dataframe_final
    assert issues.loc[issues["issue"] == "correlation_issue", "features"].iloc[0] == ["f0", "f1"]


# ---------------------------------------------------------------- issue table and summary

def stacked_segments(volumes, bias_metrics):
    """Disjoint segments 0, 1, ... with the given (priv_pos, priv_neg, unpriv_pos,
    unpriv_neg) volumes; both features follow the label exactly."""
    prot, y, seg = [], [], []
    for k, (pp, pn, up, un) in enumerate(volumes):
        prot += [1] * (pp + pn) + [0] * (up + un)
        y += [1] * pp + [0] * pn + [1] * up + [0] * un
        seg += [k] * (pp + pn + up + un)
    y, seg = np.array(y), np.array(seg)
    x = np.column_stack([y, 2 * y + 1]).astype(float)
    return make_store(x, y, prot, {k: seg == k for k in range(len(volumes))}, bias_metrics)


@pytest.fixture
def five_segments():
    store = stacked_segments(
        [(30, 30, 20, 20),   # 100 rows, nothing wrong
         (30, 30, 19, 20),   # 99 rows: low volume, low unprivileged sample
         (40, 10, 25, 25),   # privileged positive share 0.8 against 0.5
         (25, 25, 40, 10),   # the mirror: skewed_priv_sample, which the issue table leaves out
         (0, 50, 25, 25)],   # missing sample; a constant label among the privileged
        {0: 0.2, 1: np.nan, 2: 0.2000001, 3: 0.0, 4: 0.0, "gone": 0.5})
    run(store, group_threshold=100)
    return store


def test_issue_table_rows(five_segments):
    table = five_segments.issues_dataframe_final
    assert list(table.columns) == ["segment", "issue", "features"]
    rows = [(s, None if pd.isna(i) else i, f if isinstance(f, list) else None)
            for s, i, f in table.itertuples(index=False)]
    assert rows == [
        (0, "no_volume_issue", None), (0, None, None),
        (1, "low_unpriv_sample", None), (1, "low_volume_group", None),
        (2, "limited_features_issue", None), (2, "no_volume_issue", None), (2, "skewed_unpriv_sample", None),
        (2, None, None),
        (3, "no_volume_issue", None), (3, None, None),
        (4, "correlation_issue", ["f0", "f1"]), (4, "missing_sample", None), (4, "no_volume_issue", None),
        (4, "proxy_issue", ["f0", "f1"]),
        ("gone", "limited_features_issue", None),
    ]
    # labels in the order of the merges: sample-size rows, skew, volume, limited features,
    # correlation, proxy
    assert list(table.index) == [6, 0, 1, 7, 11, 8, 5, 2, 9, 3, 13, 4, 10, 14, 12]
    data = json.loads(five_segments.issues_json)["data"]
    assert ["4", "proxy_issue", ["f0", "f1"]] in [[str(r[0])] + r[1:] for r in data]


def test_clean_tables_keep_segments_of_enough_rows(five_segments):
    assert list(five_segments.sampling_dataframe_clean["segment"]) == [0, 2, 3, 4]
    assert list(five_segments.sampling_dataframe_clean.index) == [0, 2, 3, 4]
    assert "group_volume_issue" not in five_segments.sampling_dataframe_clean.columns
    assert set(five_segments.proxy_dataframe_clean["segment"]) == {0, 2, 3, 4}
    assert list(five_segments.corr_dataframe_clean["segment"].drop_duplicates()) == [4, 3, 2, 0]
    assert json.loads(five_segments.sampling_json)["index"] == [0, 2, 3, 4]


def test_issue_summary(five_segments):
    summary = five_segments.issues_summary
    assert list(summary.columns) == ["issue", "features", "segments"]
    rows = [(i, f if isinstance(f, str) else None, s) for i, f, s in summary.itertuples(index=False)]
    assert rows == [
        ("limited_features_issue", "N/A", [2, "gone"]),
        ("skewed_unpriv_sample", "N/A", [2]),
        ("low_volume_group", None, [1]),
        ("missing_sample", None, [4]),
    ]
    assert list(summary.index) == [0, 2, 0, 1]
    assert json.loads(five_segments.issues__summary_json)["data"][2] == ["low_volume_group", None, [1]]


# ---------------------------------------------------------------- store, failures, re-runs

def test_thresholds_are_recorded_in_the_store_that_has_the_list():
    parent = Store()
    parent.thresholds = [("Other", "cutoff", 0.4)]
    store = Store(parent_store=parent)
    for field, value in random_case(3)._db.items():
        setattr(store, field, value)
    run(store, 1, 2, 3, 4, 5, 6)
    assert parent.thresholds == [("Other", "cutoff", 0.4), ("ProtectedStatsStep", "group_threshold", 6),
                                 ("ProtectedStatsStep", "sampling_threshold", 1),
                                 ("ProtectedStatsStep", "skew_threshold", 2),
                                 ("ProtectedStatsStep", "correlation_threshold", 4),
                                 ("ProtectedStatsStep", "limited_features_threshold", 3)]
    assert "thresholds" not in store._db


def test_second_run_rebuilds_the_tables():
    store = random_case(4)
    run(store, group_threshold=50)
    first = {f: getattr(store, f) for f in TABLES}
    step = run(store, group_threshold=50)
    assert len(store.thresholds) == 10
    for f in TABLES:
        pd.testing.assert_frame_equal(getattr(store, f), first[f])
    assert_like_reference(store, step)


def test_without_segments_the_tables_are_empty():
    store = random_case(5)
    store.segment_labels = {}
    run(store)
    assert list(store.sampling_dataframe_clean.columns)[:2] == ["segment", "vol_priv_pos"]
    assert store.proxy_dataframe_clean.empty and store.corr_dataframe_clean.empty
    assert json.loads(store.sampling_json)["data"] == []


def test_missing_segments_fail_after_the_threshold_entries():
    store = random_case(6)
    del store.segment_labels
    with pytest.raises(AttributeError, match="segment_labels"):
        run(store)
    assert len(store.thresholds) == 5
    assert not any(f in store._db for f in TABLES + TEXTS)


def test_a_failed_run_leaves_no_earlier_table():
    store = random_case(7)
    run(store)
    store.segment_labels = {0: np.ones(3, bool)}  # not a mask over the training rows
    with pytest.raises(IndexError):
        run(store)
    assert not any(f in store._db for f in TABLES + TEXTS)
    assert len(store.thresholds) == 10


def test_undefined_correlations_follow_numpy_s_error_handling():
    store = random_case(9)
    with pytest.warns(RuntimeWarning, match="invalid value encountered in divide"):
        run(store)
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
        run(store)
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        run(store)
