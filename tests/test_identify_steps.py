"""Segment labelling, segment fitting, ranking and nearest neighbours."""
import gc
import logging
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.model_selection import train_test_split
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

import vorn_core.metrics as m
import vorn_core.pipelines.steps as steps_module
import vorn_core.utils
from unshared import call_alone, plain, same
from vorn_core.dataset import Dataset
from vorn_core.metrics import accuracy, metric_diff, metric_protected, true_pos_rate
from vorn_core.model import Model
from vorn_core.pipelines import FitSegmentStep, GetGroupLabelStep, NearestNeighborsStep, RankBiasedSegmentsStep
from vorn_core.pipelines.steps import generate_cluster_labels
from vorn_core.store import Store
from vorn_core.utils import split_dataset

# scikit-learn 1.3 announces its coming k-means default; the step passes none on purpose
pytestmark = pytest.mark.filterwarnings("ignore:The default value of `n_init`:FutureWarning")


def dataset_of(x_train, features, cat_col, y_train=None, protected_train=None):
    x_train = np.asarray(x_train)
    n = len(x_train)
    y = np.zeros(n, int) if y_train is None else np.asarray(y_train)
    p = np.zeros(n, int) if protected_train is None else np.asarray(protected_train)
    return Dataset(x_train=x_train, y_train=y, protected_train=p, x_valid=x_train[:1], y_valid=y[:1],
                   protected_valid=p[:1], col={"features_col": np.array(features), "cat_col": cat_col,
                                               "cont_col": None}, history=[], name="t")


def pipeline_on(dataset=None, seed=4, **fields):
    store = Store()
    if dataset is not None:
        store.dataset = dataset
    for k, v in fields.items():
        setattr(store, k, v)
    return types.SimpleNamespace(store=store, random_seed=seed)


def errors_of(caplog):
    return [(r.getMessage(), r.exc_info is not None) for r in caplog.records if r.levelno >= logging.ERROR]


# ---------------------------------------------------------------- segment labelling

@pytest.fixture
def levels_dataset():
    rng = np.random.default_rng(3)
    x = np.column_stack([rng.normal(size=60), rng.integers(0, 3, 60), rng.integers(5, 7, 60)]).astype(float)
    return dataset_of(x, ["income", "city", "kids"], ["city", "kids"])


def test_kmeans_segments_then_levels(levels_dataset, log):
    p = pipeline_on(levels_dataset, seed=7)
    GetGroupLabelStep(nr_clusters=4, group_def=["cluster_level", "feature_level"]).execute(log, p)
    x = levels_dataset.x_train
    expected = KMeans(n_clusters=4, random_state=7).fit(x).labels_
    levels = ["0__city", "1__city", "2__city", "5__kids", "6__kids"]
    assert p.store.all_segment_labels == [0, 1, 2, 3] + levels
    assert list(p.store.segment_labels) == p.store.all_segment_labels
    assert p.store.segmentation_function == "kmeans"
    for k in range(4):
        np.testing.assert_array_equal(p.store.segment_labels[k], expected == k)
    np.testing.assert_array_equal(p.store.segment_labels["6__kids"], x[:, 2] == 6)
    # every training row lies in exactly one segment of each segmentation
    for labels in ([0, 1, 2, 3], levels[:3], levels[3:]):
        assert (sum(p.store.segment_labels[k].astype(int) for k in labels) == 1).all()
    assert all(m.dtype == bool and m.shape == (60,) for m in p.store.segment_labels.values())


def test_generate_cluster_labels_defaults_to_ten_clusters(levels_dataset):
    x = levels_dataset.x_train
    labels = generate_cluster_labels(x, seed=1, unused=True)
    assert isinstance(labels, np.ndarray)
    np.testing.assert_array_equal(labels, KMeans(n_clusters=10, random_state=1).fit(x).labels_)
    np.testing.assert_array_equal(generate_cluster_labels(data=x, nr_clusters=3),
                                  KMeans(n_clusters=3, random_state=2).fit(x).labels_)


@pytest.mark.parametrize("group_def, cluster_labels, fields", [
    (["cluster_level"], ["b", "a", "b"] * 20, {"all_segment_labels": ["a", "b"], "segmentation_function": "user_provided"}),
    (["feature_level"], None, {"all_segment_labels": ["0__city", "1__city", "2__city", "5__kids", "6__kids"]}),
    ([], None, {}),
    (["cluster_level"], [], {"segmentation_function": "user_provided"}),
])
def test_group_def_and_user_labels(group_def, cluster_labels, fields, levels_dataset, log):
    p = pipeline_on(levels_dataset)
    GetGroupLabelStep(nr_clusters=5, cluster_labels=cluster_labels, group_def=group_def).execute(log, p)
    for name in ("all_segment_labels", "segmentation_function", "segment_labels"):
        if name in fields:
            assert getattr(p.store, name) == fields[name]
        elif name != "segment_labels" or not fields.get("all_segment_labels"):
            with pytest.raises(AttributeError):
                getattr(p.store, name)
    if cluster_labels:
        np.testing.assert_array_equal(p.store.segment_labels["a"], np.array(cluster_labels) == "a")


@pytest.mark.parametrize("column, labels", [
    ([2.0, 0.0, 2.0, 1.0], ["0__c", "1__c", "2__c"]),
    ([1.2, 1.7, 1.2, 3.0], ["1.2__c", "1.7__c", "3__c"]),  # no collision, no lost rows
    ([-0.5, -0.5, 0.0, 0.0], ["-0.5__c", "0__c"]),
    (np.array([3, 1, 3], dtype=np.int32), ["1__c", "3__c"]),
    (np.array(["2", "10", "2"], dtype=object), ["10__c", "2__c"]),
])
def test_level_labels(column, labels, log):
    x = np.column_stack([np.asarray(column), np.zeros(len(column))]) if not isinstance(column, np.ndarray) or \
        column.dtype != object else np.column_stack([column, np.zeros(len(column), dtype=object)])
    p = pipeline_on(dataset_of(x, ["c", "z"], ["c"]))
    GetGroupLabelStep(group_def=["feature_level"]).execute(log, p)
    assert p.store.all_segment_labels == labels
    masks = p.store.segment_labels
    assert list(masks) == labels
    assert sum(m.sum() for m in masks.values()) == len(column)
    for label, level in zip(labels, np.unique(x[:, 0])):
        np.testing.assert_array_equal(masks[label], x[:, 0] == level)


@pytest.mark.parametrize("values", [
    np.array([3, 1, 3, 2, 1], dtype=np.int32),
    np.array([0.5, np.nan, -0.0, 0.0, 0.5, np.nan]),
    np.array([True, False, True]),
    np.array([5, 2, 5], dtype=np.uint16),
    np.array(["x", "y", "x"]),
])
def test_cluster_masks_equal_numpy_comparisons(values, log, levels_dataset):
    p = pipeline_on(levels_dataset)
    GetGroupLabelStep(cluster_labels=values, group_def=["cluster_level"]).execute(log, p)
    distinct = np.unique(values)
    assert len(p.store.all_segment_labels) == len(distinct)
    for label, level in zip(p.store.all_segment_labels, distinct):
        expected = values == level if level == level else np.isnan(values)
        np.testing.assert_array_equal(p.store.segment_labels[label], expected)


@pytest.mark.parametrize("step, pipeline_kwargs, error", [
    (GetGroupLabelStep(nr_clusters=0, group_def=["cluster_level"]), {}, ValueError),
    (GetGroupLabelStep(group_def=["feature_level"]), {"cat_col": ["missing"]}, IndexError),
    (GetGroupLabelStep(group_def=["cluster_level"]), {"no_dataset": True}, AttributeError),
])
def test_labelling_errors(step, pipeline_kwargs, error, levels_dataset, log):
    x = levels_dataset.x_train
    ds = None if pipeline_kwargs.get("no_dataset") else dataset_of(
        x, ["income", "city", "kids"], pipeline_kwargs.get("cat_col", ["city"]))
    with pytest.raises(error):
        step.execute(log, pipeline_on(ds))


# Rows missing a value (NaN, None, pandas' NA) form one segment of their own,
# after the others: every row is in exactly one segment of each kind.
def present_and_equal(values, level):
    return np.array([not pd.isna(v) and v == level for v in np.asarray(values, dtype=object)])


@pytest.mark.parametrize("column, labels", [
    ([2.0, np.nan, 0.0, np.nan, 2.0, np.nan], ["0__c", "2__c", "nan__c"]),
    (np.array([2, None, 0, None, 2, 1], dtype=object), ["0__c", "1__c", "2__c", "nan__c"]),
    (np.array([2, pd.NA, 0.0, np.nan, 2, None], dtype=object), ["0__c", "2__c", "nan__c"]),
    ([np.nan, np.nan, np.nan], ["nan__c"]),
])
def test_missing_levels_form_a_segment(column, labels, log):
    column = np.asarray(column)
    x = np.column_stack([column, np.zeros(len(column), dtype=column.dtype)])
    p = pipeline_on(dataset_of(x, ["c", "z"], ["c"]))
    GetGroupLabelStep(group_def=["feature_level"]).execute(log, p)
    masks = p.store.segment_labels
    assert p.store.all_segment_labels == labels and list(masks) == labels
    assert (sum(m.astype(int) for m in masks.values()) == 1).all()
    assert all(m.dtype == bool and m.shape == (len(column),) for m in masks.values())
    missing = pd.isna(column)
    np.testing.assert_array_equal(masks["nan__c"], missing)
    for label in labels[:-1]:
        level = float(label.split("__")[0])
        np.testing.assert_array_equal(masks[label], present_and_equal(column, level))


@pytest.mark.parametrize("values, clusters", [
    (np.array([1.0, np.nan, 0.0, np.nan, 1.0]), [0.0, 1.0, "nan"]),
    (["b", None, "a", None, "b"], ["a", "b", "nan"]),
    (pd.array([1, None, 0, None, 1], dtype="Int64"), [0, 1, "nan"]),
    (pd.Series(["b", None, "a", np.nan, "b"]).astype("string"), ["a", "b", "nan"]),
    ([None, np.nan], ["nan"]),
    # a cluster the caller labelled "nan" is the missing cluster itself
    (["nan", None, "a", "nan", None], ["a", "nan"]),
])
def test_missing_cluster_labels_form_the_nan_cluster(values, clusters, log, levels_dataset):
    p = pipeline_on(levels_dataset)
    GetGroupLabelStep(cluster_labels=values, group_def=["cluster_level", "feature_level"]).execute(log, p)
    labels, masks = p.store.all_segment_labels, p.store.segment_labels
    assert labels == clusters + ["0__city", "1__city", "2__city", "5__kids", "6__kids"] and list(masks) == labels
    values = np.asarray(values, dtype=object)
    np.testing.assert_array_equal(masks["nan"], pd.isna(values) | present_and_equal(values, "nan"))
    assert (sum(masks[k].astype(int) for k in clusters) == 1).all()
    for level in clusters[:-1]:
        np.testing.assert_array_equal(masks[level], present_and_equal(values, level))


@pytest.mark.parametrize("column, level, shown, error", [
    ([1.0, np.inf, 1.0], np.inf, "inf", OverflowError),
    ([-np.inf, np.nan, 2.0], -np.inf, "-inf", OverflowError),
    ([pd.Timestamp("2024-05-01"), None, pd.Timestamp("2024-05-01")], pd.Timestamp("2024-05-01"),
     "Timestamp('2024-05-01 00:00:00')", TypeError),
    (["7", "a"], "a", "'a'", ValueError),
])
def test_levels_without_an_integer_value_raise_with_a_note(column, level, shown, error, log):
    # the levels are integers by design: the error of int() itself, and a note naming the column and the level
    column = np.asarray(column, dtype=float if isinstance(column[0], float) else object)
    x = np.column_stack([column, np.zeros(len(column), dtype=column.dtype)])
    with pytest.raises(error) as expected:
        int(level)
    with pytest.raises(error) as info:
        GetGroupLabelStep(group_def=["feature_level"]).execute(log, pipeline_on(dataset_of(x, ["c", "z"], ["c"])))
    assert str(info.value) == str(expected.value)
    assert info.value.__notes__ == [f"the categorical column 'c' holds the level {shown}, which has no integer "
                                    "value to label its segment with"]


def test_without_group_def_both_kinds_are_made(levels_dataset, log):
    p = pipeline_on(levels_dataset)
    GetGroupLabelStep(nr_clusters=2).execute(log, p)
    assert p.store.all_segment_labels == [0, 1, "0__city", "1__city", "2__city", "5__kids", "6__kids"]


def test_empty_rerun_removes_only_its_own_stale_segments(levels_dataset, log):
    parent = Store()
    parent.segment_labels = "parent's"
    p = pipeline_on(levels_dataset)
    p.store = Store(parent_store=parent)
    p.store.dataset = levels_dataset
    GetGroupLabelStep(group_def=["feature_level"]).execute(log, p)
    assert len(p.store.segment_labels) == 5
    GetGroupLabelStep(group_def=[]).execute(log, p)
    assert p.store.segment_labels == "parent's"
    with pytest.raises(AttributeError):
        p.store.all_segment_labels


# ---------------------------------------------------------------- segment fitting

class Threshold:
    """Predicts 1 when the first feature is above the mean of the rows it was
    fitted on; counts its fits; can be told to fail."""

    def __init__(self, fail_fit_on=None):
        self.fits = []
        self.fail_fit_on = fail_fit_on

    def fit(self, x, y):
        if self.fail_fit_on is not None and len(x) == self.fail_fit_on:
            raise RuntimeError("cannot fit")
        self.fits.append(len(x))
        self.cut = float(np.mean(x[:, 0]))
        return self

    def predict(self, x):
        return (x[:, 0] > self.cut).astype(int)


@pytest.fixture
def fit_pipeline(bias_params):
    rng = np.random.default_rng(0)
    n = 80
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 2, n)]).astype(float)
    y = (x[:, 0] + rng.normal(0, 0.5, n) > 0).astype(int)
    prot = rng.integers(0, 2, n)
    ds = dataset_of(x, ["score", "flag"], ["flag"], y, prot)
    masks = {0: x[:, 1] == 0, "1__flag": x[:, 1] == 1, "tiny": np.arange(n) < 1}
    return pipeline_on(ds, segment_labels=masks, bias_params=bias_params)


def test_fit_segments_follow_the_split_and_metrics(fit_pipeline, bias_params, log, caplog):
    est = Threshold()
    model = Model(model_architecture=est)
    with caplog.at_level(logging.INFO):
        FitSegmentStep(model=model, fit_metrics=[accuracy, true_pos_rate]).execute(log, fit_pipeline)
    s = fit_pipeline.store
    assert est.fits == [80]  # fitted once, on every training row
    assert s.failed_fit_segment_labels == ["tiny"] and caplog.records == []
    assert list(s.segment_data) == [0, "1__flag"] == list(s.segment_bias_metrics)
    ds = s.dataset
    for label in (0, "1__flag"):
        mask = s.segment_labels[label]
        sx, sy, sp = ds.x_train[mask], ds.y_train[mask], ds.protected_train[mask]
        train, valid, _ = split_dataset(sx, [0.7, 0.3, 0.0], 4)
        got_train, got_valid, pred = s.segment_data[label]
        assert (got_train, got_valid) == (train, valid)
        valid = list(valid)
        np.testing.assert_array_equal(pred, est.predict(sx[valid]))
        kw = dict(pred=pred, label=sy[valid], protected=sp[valid], positive_outcome_label=1,
                  negative_outcome_label=0, privileged=1, unprivileged=0)
        assert s.segment_fit_metrics[label] == {
            "accuracy": (accuracy(**kw)["accuracy"], metric_protected(metric=accuracy, **kw)["accuracy"]),
            "true_pos_rate": (true_pos_rate(**kw)["true_pos_rate"],
                              metric_protected(metric=true_pos_rate, **kw)["true_pos_rate"])}
        np.testing.assert_equal(s.segment_bias_metrics[label], metric_diff(metric=true_pos_rate, **kw)["true_pos_rate"])
        assert s.segment_bias_metrics_segment[label] == true_pos_rate(**kw)["true_pos_rate"]
        assert s.segment_bias_metrics_protected[label] == metric_protected(metric=true_pos_rate, **kw)["true_pos_rate"]


class Recording(Threshold):
    """A Threshold that keeps the rows it was fitted on and asked to predict."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def fit(self, x, y):
        self.seen.append(("fit", np.array(x), np.array(y)))
        return super().fit(x, y)

    def predict(self, x):
        self.seen.append(("predict", np.array(x)))
        return super().predict(x)


def fortran_rows(p, monkeypatch):
    ds = p.store.dataset
    p.store.dataset = dataset_of(np.asfortranarray(ds.x_train), ["score", "flag"], ["flag"], ds.y_train,
                                 ds.protected_train)


def list_masks(p, monkeypatch):
    p.store.segment_labels = {k: list(v) for k, v in p.store.segment_labels.items()}


def split_replaced(p, monkeypatch):
    monkeypatch.setattr(steps_module, "split_dataset", lambda df, splits, seed: split_dataset(df, splits, seed))


def lists_from_train_test_split(p, monkeypatch):
    def as_lists(positions, test_size, random_state):
        train, valid = train_test_split(positions, test_size=test_size, random_state=random_state)
        return list(train), list(valid)

    monkeypatch.setattr(vorn_core.utils, "train_test_split", as_lists)


@pytest.mark.parametrize("variant", [None, fortran_rows, list_masks, split_replaced, lists_from_train_test_split])
def test_fit_segments_take_the_rows_the_masks_and_split_give(variant, fit_pipeline, log, monkeypatch):
    # the rows each segment's model sees, and the positions stored, are those of
    # x_train[mask][positions] with the positions of split_dataset, on every path
    if variant is not None:
        variant(fit_pipeline, monkeypatch)
    est = Recording()
    FitSegmentStep(model=Model(model_architecture=est, model_fitted=est), train_model_segment=True).execute(
        log, fit_pipeline)
    s, ds = fit_pipeline.store, fit_pipeline.store.dataset
    seen = iter(est.seen)
    for label in (0, "1__flag"):
        mask = s.segment_labels[label]
        sx, sy = ds.x_train[mask], ds.y_train[mask]
        train, valid, _ = steps_module.split_dataset(sx, [0.7, 0.3, 0.0], 4)
        got = s.segment_data[label]
        assert got[:2] == (train, valid)
        assert [type(v) for v in got[0] + got[1]] == [type(v) for v in train + valid]
        _, fit_x, fit_y = next(seen)
        _, predict_x = next(seen)
        np.testing.assert_array_equal(fit_x, sx[list(train)])
        np.testing.assert_array_equal(fit_y, sy[list(train)])
        np.testing.assert_array_equal(predict_x, sx[list(valid)])
    assert s.failed_fit_segment_labels == ["tiny"]


def test_stored_positions_outlive_the_run_that_made_them(fit_pipeline, log):
    # the positions' ints are shared between tuples: dropping one run's results
    # must leave the next run's intact
    step = FitSegmentStep(model=Model(model_architecture=Threshold()))
    step.execute(log, fit_pipeline)
    step.execute(log, fit_pipeline)
    kept = {label: entry[:2] for label, entry in fit_pipeline.store.segment_data.items()}
    del fit_pipeline.store.segment_data
    step.execute(log, fit_pipeline)
    del fit_pipeline.store.segment_data
    gc.collect()
    ds = fit_pipeline.store.dataset
    for label, (train, valid) in kept.items():
        expected = split_dataset(ds.x_train[fit_pipeline.store.segment_labels[label]], [0.7, 0.3, 0.0], 4)[:2]
        assert (train, valid) == expected


@pytest.mark.parametrize("bias_metric", [m.true_pos_rate, m.equal_odds_tnr, m.accuracy])
def test_fit_segments_store_what_the_single_calls_give(bias_metric, fit_pipeline, log, monkeypatch):
    def user(pred=None, label=None, **kw):
        return {"user": len(pred)}

    fields = ("segment_fit_metrics", "segment_bias_metrics", "segment_bias_metrics_segment",
              "segment_bias_metrics_protected")
    fit_metrics = [m.accuracy, m.true_neg_rate, user, m.demographic_parity, m.equal_opportunity]

    def run(wrap):
        FitSegmentStep(model=Model(model_architecture=Threshold()), fit_metrics=[wrap(f) for f in fit_metrics],
                       bias_metric=wrap(bias_metric)).execute(log, fit_pipeline)
        return [getattr(fit_pipeline.store, f) for f in fields]

    shared = run(lambda f: f)
    call_alone(monkeypatch)
    assert same(shared, run(plain))


def test_refit_per_segment_and_a_failed_refit_gives_no_results(fit_pipeline, log):
    n_flag0 = int(fit_pipeline.store.segment_labels[0].sum())
    train0 = len(split_dataset(np.zeros(n_flag0), [0.7, 0.3, 0.0], 4)[0])
    est = Threshold(fail_fit_on=train0)
    model = Model(model_architecture=est, model_fitted=est)  # already fitted: no fit on all rows
    est.cut = 0.0
    FitSegmentStep(model=model, train_model_segment=True).execute(log, fit_pipeline)
    s = fit_pipeline.store
    assert len(est.fits) == 1  # only segment "1__flag" was refitted
    assert s.failed_fit_segment_labels == [0, "tiny"]
    assert list(s.segment_bias_metrics) == ["1__flag"] and list(s.segment_data) == ["1__flag"]


def test_failed_evaluation_is_logged_and_the_others_go_on(fit_pipeline, log, caplog):
    calls = []

    def picky(pred, label, **kw):
        calls.append(len(pred))
        if len(calls) == 1:
            raise KeyError("first segment")
        return {"picky": 1.0}

    with caplog.at_level(logging.ERROR):
        FitSegmentStep(model=Model(model_architecture=Threshold()), fit_metrics=[picky]).execute(log, fit_pipeline)
    s = fit_pipeline.store
    assert errors_of(caplog) == [("Failed to calculate failed_fit_segment_labels", True)]
    assert s.failed_fit_segment_labels == [0, "tiny"]
    assert s.segment_fit_metrics[0] == {} and 0 in s.segment_data and 0 not in s.segment_bias_metrics
    assert s.segment_fit_metrics["1__flag"]["picky"][0] == 1.0


def test_empty_rerun_of_fitting_removes_its_stale_results(fit_pipeline, log):
    step = FitSegmentStep(model=Model(model_architecture=Threshold()))
    step.execute(log, fit_pipeline)
    assert fit_pipeline.store.segment_bias_metrics
    fit_pipeline.store.segment_labels = {"tiny": np.arange(80) < 1}
    step.execute(log, fit_pipeline)
    s = fit_pipeline.store
    assert s.failed_fit_segment_labels == ["tiny"]
    for field in ("segment_data", "segment_fit_metrics", "segment_bias_metrics", "segment_bias_metrics_segment",
                  "segment_bias_metrics_protected"):
        with pytest.raises(AttributeError):
            getattr(s, field)


# ---------------------------------------------------------------- ranking

@pytest.mark.parametrize("metrics, cutoff, flagged", [
    ({i: 0.1 * (i + 1) for i in range(10)}, 0.4, [9, 8, 7, 6]),
    ({"a": 0.3, "b": np.nan, "c": 0.5, "d": 0.1, "e": np.nan}, 0.5, ["c"]),
    ({"a": 0.3, "b": 0.2}, 0.4, None),
    ({"a": -0.3, "b": 0.0, "c": -0.1}, 1, None),
    ({"a": 0.2, "b": -0.1, "c": 0.2, "d": 0.5}, 1, ["d", "a", "c"]),
])
def test_ranking(metrics, cutoff, flagged, log):
    p = pipeline_on(segment_bias_metrics=metrics)
    step = RankBiasedSegmentsStep(cutoff=cutoff)
    step.execute(log, p, ignored=True)
    assert p.store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]
    if flagged is None:
        with pytest.raises(AttributeError):
            p.store.biased_segment_labels
    else:
        assert p.store.biased_segment_labels == flagged


def test_ranking_rerun_and_missing_metrics(log, caplog):
    p = pipeline_on(segment_bias_metrics={i: 1.0 for i in range(5)})
    RankBiasedSegmentsStep().execute(log, p)
    assert p.store.biased_segment_labels == [0, 1]
    p.store.segment_bias_metrics = {0: -1.0}
    RankBiasedSegmentsStep().execute(log, p)  # nothing flagged now: no stale flags
    with pytest.raises(AttributeError):
        p.store.biased_segment_labels
    del p.store.segment_bias_metrics
    with caplog.at_level(logging.ERROR):
        RankBiasedSegmentsStep().execute(log, p)
    assert errors_of(caplog) == [(
        "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep", True)]
    assert len(p.store.thresholds) == 3


# ---------------------------------------------------------------- nearest neighbours

@pytest.mark.parametrize("n_neighbors, scale", [(10, True), (5, False), (40, True)])
def test_nearest_neighbors(n_neighbors, scale, dataset, log):
    p = pipeline_on(dataset)
    NearestNeighborsStep(n_neighbors=n_neighbors, scale_data=scale).execute(log, p)
    x = dataset.x_train
    if scale:
        x = StandardScaler().fit(x).transform(x)
    dist, idx = NearestNeighbors(n_neighbors=n_neighbors, algorithm="ball_tree").fit(x).kneighbors(x)
    result = p.store.nearest_neighbors
    assert list(result) == ["indxs", "distances"]
    np.testing.assert_array_equal(result["indxs"], idx)
    np.testing.assert_array_equal(result["distances"], dist)
    assert result["indxs"].shape == (40, n_neighbors)
    assert (result["indxs"][:, 0] == np.arange(40)).all() and (result["distances"][:, 0] == 0).all()
    assert p.store.thresholds == [("NearestNeighborsStep", "scale_data", scale)]


def test_nearest_neighbors_errors(dataset, log, caplog):
    p = pipeline_on()
    with caplog.at_level(logging.ERROR):
        NearestNeighborsStep().execute(log, p)
        NearestNeighborsStep().execute(log, p)
    assert errors_of(caplog) == [
        ("No dataset available at pipeline.store.dataset                for NearestNeighborsStep", True)] * 2
    assert len(p.store.thresholds) == 2
    with pytest.raises(AttributeError):
        p.store.nearest_neighbors
    with pytest.raises(ValueError):
        NearestNeighborsStep(n_neighbors=41).execute(log, pipeline_on(dataset))
