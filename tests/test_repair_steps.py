"""The three resampling steps: which segments they resample, what they store,
their guards and messages."""
import logging
import types

import numpy as np
import pytest

from vorn_core.pipelines import (
    GetGroupLabelStep,
    ResampleBiasedSegmentsStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    resample_group,
)
from vorn_core.pipelines import steps as steps_module
from vorn_core.dataset import Dataset
from vorn_core.store import Store

from conftest import make_dataset

NO_BIASED_LIST = ("failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during "
                  "step ResampleBiasedSegmentsStep")
NO_SEGMENT_LISTS = ("failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a "
                    "list of biased segments from pipeline.store.biased_segment_labels during step "
                    "ResampleUnbiasedSegmentsStep")
GAP = " " * 20
NO_BIASED_MASK = (f"Failed to resample segment during{GAP}ResampleBiasedSegmentsStep because there is no mask{GAP}"
                  "to define it in pipeline.store.segment_labels[seg]")
NO_UNBIASED_MASK = ("Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to "
                    "define it in pipeline.store.segment_labels[seg]")
MASK_LENGTH = "Length of mask for segment is shorter than the length of the training dataset"

SEGMENT_FIELDS = ("segment_labels", "all_segment_labels", "biased_segment_labels")


@pytest.fixture
def data(bias_params):
    dataset = make_dataset(n_train=60)
    city = dataset.x_train[:, 1]
    masks = {0: city == 0, 1: city == 1, "2__city": city == 2, "low": dataset.x_train[:, 0] < 50}
    return dataset, masks


def pipeline_on(store, seed=4):
    return types.SimpleNamespace(store=store, random_seed=seed)


def store_with(dataset, bias_params, **fields):
    store = Store()
    store.dataset = dataset
    store.bias_params = bias_params
    for k, v in fields.items():
        setattr(store, k, v)
    return store


def segment_share(dataset, mask, bias_params, ratio=1, seed=4):
    b = bias_params
    return resample_group(dataset.x_train[mask], dataset.y_train[mask], dataset.protected_train[mask],
                          b.positive_outcome_label, b.negative_outcome_label, b.privileged, b.unprivileged,
                          ratio, seed)


def expected_join(dataset, masks, labels, bias_params, ratio=1, seed=4):
    shares = [segment_share(dataset, masks[k], bias_params, ratio, seed) for k in labels]
    return [np.concatenate([s[i] for s in shares]) for i in range(3)], shares


def errors_logged(caplog):
    return [(r.getMessage(), r.exc_info[0] if r.exc_info else None)
            for r in caplog.records if r.levelno == logging.ERROR]


def test_biased_step_joins_the_flagged_segments_in_order(data, bias_params, log):
    dataset, masks = data
    store = store_with(dataset, bias_params, segment_labels=masks, all_segment_labels=list(masks),
                       biased_segment_labels=["2__city", 0])
    step = ResampleBiasedSegmentsStep(ratio_resample=0.5)
    assert step.execute(log, pipeline_on(store, seed=9)) is None

    (x, y, p), shares = expected_join(dataset, masks, ["2__city", 0], bias_params, ratio=0.5, seed=9)
    repaired, = store.repaired_datasets
    np.testing.assert_array_equal(repaired.x_train, x)
    np.testing.assert_array_equal(repaired.y_train, y)
    np.testing.assert_array_equal(repaired.protected_train, p)
    assert repaired.x_valid is dataset.x_valid and repaired.y_valid is dataset.y_valid
    assert repaired.protected_valid is dataset.protected_valid and repaired.col is dataset.col
    assert repaired.name == "ResampleBiasedSegmentsStep"
    assert repaired.history[:-1] == dataset.history
    assert list(store.resampling_indx) == ["2__city", 0]
    for got, share in zip(store.resampling_indx.values(), shares):
        for g, e in zip(got, share[3]):
            np.testing.assert_array_equal(g, e)
    assert store.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", 0.5)]
    assert step.feature_list is store.biased_segment_labels


def test_within_each_segment_both_groups_get_equal_counts_per_outcome(data, bias_params, log):
    dataset, masks = data
    store = store_with(dataset, bias_params, segment_labels=masks, all_segment_labels=list(masks))
    ResampleUnbiasedSegmentsStep().execute(log, pipeline_on(store))
    for label, idx in store.resampling_indx.items():
        mask = masks[label]
        y, p = dataset.y_train[mask], dataset.protected_train[mask]
        for a, b, outcome in ((0, 1, 1), (2, 3, 0)):
            both = (np.any((p == 0) & (y == outcome)) and np.any((p == 1) & (y == outcome)))
            if both:
                assert len(idx[a]) == len(idx[b]) > 0
                assert set(p[idx[a]]) == {0} and set(y[idx[a]]) == {outcome}


def test_unbiased_step_resamples_every_segment_when_nothing_was_flagged(data, bias_params, log, caplog):
    # identification leaves biased_segment_labels unset when it flags nothing
    dataset, masks = data
    store = store_with(dataset, bias_params, segment_labels=masks, all_segment_labels=list(masks) + [0])
    step = ResampleUnbiasedSegmentsStep()
    step.execute(log, pipeline_on(store))
    assert step.feature_list == list(masks)  # each label once
    (x, _, _), _ = expected_join(dataset, masks, list(masks), bias_params)
    np.testing.assert_array_equal(store.repaired_datasets[0].x_train, x)
    assert store.repaired_datasets[0].name == "ResampleUnbiasedSegmentsStep"
    assert errors_logged(caplog) == []


def test_unbiased_step_skips_the_flagged_segments(data, bias_params, log):
    dataset, masks = data
    store = store_with(dataset, bias_params, segment_labels=masks, all_segment_labels=list(masks),
                       biased_segment_labels=[1, "low"])
    step = ResampleUnbiasedSegmentsStep()
    step.execute(log, pipeline_on(store))
    assert sorted(map(str, step.feature_list)) == ["0", "2__city"]
    (x, _, _), _ = expected_join(dataset, masks, step.feature_list, bias_params)
    np.testing.assert_array_equal(store.repaired_datasets[0].x_train, x)


@pytest.mark.parametrize("step, labels", [
    (ResampleBiasedSegmentsStep, ["nan", "nan__city"]),
    (ResampleUnbiasedSegmentsStep, [0.0, 1.0, "0__city", "1__city", "2__city"]),
])
def test_segments_of_missing_values_are_resampled_like_the_others(step, labels, bias_params, log):
    # the rows without a city and those without a cluster label, as the labelling step makes them
    base = make_dataset(n_train=60)
    x = base.x_train.copy()
    x[::5, 1] = np.nan
    dataset = Dataset(x_train=x, y_train=base.y_train, protected_train=base.protected_train, x_valid=base.x_valid,
                      y_valid=base.y_valid, protected_valid=base.protected_valid, col=base.col, history=[],
                      name="holed")
    clusters = (dataset.x_train[:, 0] > 50).astype(float)
    clusters[::7] = np.nan
    store = store_with(dataset, bias_params, biased_segment_labels=["nan", "nan__city"])
    GetGroupLabelStep(cluster_labels=clusters, group_def=["cluster_level", "feature_level"]).execute(
        log, pipeline_on(store))
    step().execute(log, pipeline_on(store, seed=3))
    assert list(store.resampling_indx) == labels
    (x, y, _), _ = expected_join(dataset, store.segment_labels, labels, bias_params, seed=3)
    repaired, = store.repaired_datasets
    np.testing.assert_array_equal(repaired.x_train, x)
    np.testing.assert_array_equal(repaired.y_train, y)


@pytest.mark.parametrize("step, fields, message", [
    (ResampleBiasedSegmentsStep, ("segment_labels", "all_segment_labels"), NO_BIASED_LIST),
    (ResampleUnbiasedSegmentsStep, ("segment_labels", "biased_segment_labels"), NO_SEGMENT_LISTS),
    (ResampleUnbiasedSegmentsStep, (), NO_SEGMENT_LISTS),
])
def test_missing_segment_list_is_logged_and_the_step_returns(step, fields, message, data, bias_params, log, caplog):
    dataset, masks = data
    values = {"segment_labels": masks, "all_segment_labels": list(masks), "biased_segment_labels": [0]}
    store = store_with(dataset, bias_params, **{f: values[f] for f in fields})
    s = step()
    assert s.execute(log, pipeline_on(store)) is None
    assert errors_logged(caplog) == [(message, AttributeError)]
    assert s.feature_list is None
    assert not hasattr(store, "repaired_datasets") and not hasattr(store, "resampling_indx")
    assert len(store.thresholds) == 1


@pytest.mark.parametrize("step, message", [
    (ResampleBiasedSegmentsStep, NO_BIASED_MASK), (ResampleUnbiasedSegmentsStep, NO_UNBIASED_MASK)])
def test_missing_masks_are_logged_per_label_then_the_empty_join_fails(step, message, data, bias_params, log, caplog):
    dataset, _ = data
    store = store_with(dataset, bias_params)
    with pytest.raises(ValueError, match="need at least one array to concatenate"):
        step(feature_list=[0, 1]).execute(log, pipeline_on(store))
    assert errors_logged(caplog) == [(message, AttributeError)] * 2
    assert not hasattr(store, "repaired_datasets")
    assert store.thresholds == [(step.__name__, "ratio_resample", 1)]


@pytest.mark.parametrize("step", [ResampleBiasedSegmentsStep, ResampleUnbiasedSegmentsStep])
def test_empty_feature_list_reads_no_segment_field_and_fails_the_join(step, data, bias_params, log):
    class Watched(Store):
        def __getattr__(self, name):
            assert name not in SEGMENT_FIELDS
            return super().__getattr__(name)

    dataset, _ = data
    store = Watched()
    store.dataset, store.bias_params = dataset, bias_params
    with pytest.raises(ValueError):
        step(feature_list=[]).execute(log, pipeline_on(store))


def test_every_segment_flagged_leaves_nothing_to_resample(data, bias_params, log):
    dataset, masks = data
    store = store_with(dataset, bias_params, segment_labels=masks, all_segment_labels=list(masks),
                       biased_segment_labels=list(masks), repaired_datasets=[])
    with pytest.raises(ValueError):
        ResampleUnbiasedSegmentsStep().execute(log, pipeline_on(store))
    assert store.repaired_datasets == [] and len(store.thresholds) == 1


@pytest.mark.parametrize("fields, error", [
    ({"segment_labels": None}, KeyError),  # a label the masks lack
    ({"bias_params": None}, AttributeError),
    ({"dataset": None}, AttributeError),
])
def test_unguarded_failures_leave_the_step(fields, error, data, bias_params, log):
    dataset, masks = data
    store = Store()
    values = {"dataset": dataset, "bias_params": bias_params, "segment_labels": masks}
    for k, v in values.items():
        if k not in fields:
            setattr(store, k, v)
    if "segment_labels" in fields:
        store.segment_labels = {0: masks[0]}
    with pytest.raises(error):
        ResampleBiasedSegmentsStep(feature_list=[0, 99]).execute(log, pipeline_on(store))
    assert len(store.thresholds) == 1


def test_overlapping_segments_each_keep_their_share(data, bias_params, log):
    dataset, masks = data
    store = store_with(dataset, bias_params, segment_labels=masks)
    ResampleBiasedSegmentsStep(feature_list=[0, "low"]).execute(log, pipeline_on(store))
    expected = sum(len(segment_share(dataset, masks[k], bias_params)[0]) for k in (0, "low"))
    assert len(store.repaired_datasets[0].x_train) == expected


def test_second_execution_reuses_the_list_and_appends_again(data, bias_params, log):
    dataset, masks = data
    store = store_with(dataset, bias_params, segment_labels=masks, all_segment_labels=list(masks),
                       biased_segment_labels=[0])
    step = ResampleBiasedSegmentsStep()
    step.execute(log, pipeline_on(store))
    first = store.resampling_indx
    store.biased_segment_labels = [1]
    step.execute(log, pipeline_on(store))
    assert step.feature_list == [0]
    one, two = store.repaired_datasets
    np.testing.assert_array_equal(one.x_train, two.x_train)
    assert one.id != two.id and store.resampling_indx is not first
    assert len(store.thresholds) == 2


def test_subclass_keeps_the_fixed_name(data, bias_params, log):
    class Mine(ResampleBiasedSegmentsStep):
        pass

    dataset, masks = data
    store = store_with(dataset, bias_params, segment_labels=masks)
    Mine(feature_list=[0]).execute(log, pipeline_on(store))
    assert store.thresholds[0][0] == "ResampleBiasedSegmentsStep"
    assert store.repaired_datasets[0].name == "ResampleBiasedSegmentsStep"


def test_repaired_dataset_goes_to_the_list_an_ancestor_store_holds(data, bias_params, log):
    dataset, masks = data
    parent = store_with(dataset, bias_params, repaired_datasets=[])
    store = Store(parent_store=parent)
    store.segment_labels = masks
    ResampleBiasedSegmentsStep(feature_list=[1]).execute(log, pipeline_on(store))
    assert len(parent.repaired_datasets) == 1
    assert "repaired_datasets" not in store._db and store.repaired_datasets is parent.repaired_datasets
    assert store.resampling_indx is not None
    with pytest.raises(AttributeError):
        parent.resampling_indx


def test_steps_call_the_module_functions_by_name_with_the_documented_arguments(data, bias_params, log, monkeypatch):
    dataset, masks = data
    calls = []

    def spy_resample(*args, **kwargs):
        calls.append(("resample", args, kwargs))
        return resample_group(*args, **kwargs)

    def spy_make(**kwargs):
        calls.append(("make", (), kwargs))
        return "made"

    monkeypatch.setattr(steps_module, "resample_group", spy_resample)
    monkeypatch.setattr(steps_module, "make_repaired_dataset", spy_make)
    store = store_with(dataset, bias_params, segment_labels=masks)
    ResampleBiasedSegmentsStep(ratio_resample=0, feature_list=[1]).execute(log, pipeline_on(store, seed=21))
    (_, args, kwargs), (_, _, made) = calls
    assert kwargs == {} and len(args) == 9 and args[3:] == (1, 0, 1, 0, 0, 21)
    np.testing.assert_array_equal(args[0], dataset.x_train[masks[1]])
    assert sorted(made) == ["col", "name", "parent_dataset", "protected_train_r", "protected_valid_r", "x_train_r",
                            "x_valid_r", "y_train_r", "y_valid_r"]
    assert made["parent_dataset"] is dataset and made["name"] == "ResampleBiasedSegmentsStep"
    assert store.repaired_datasets == ["made"]


def test_a_result_of_the_wrong_length_fails_the_unpacking(data, bias_params, log, monkeypatch):
    dataset, masks = data
    monkeypatch.setattr(steps_module, "resample_group", lambda *a: (1, 2, 3))
    store = store_with(dataset, bias_params, segment_labels=masks)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        ResampleBiasedSegmentsStep(feature_list=[1]).execute(log, pipeline_on(store))


# ---------------------------------------------------------------- custom step

def test_custom_step_with_one_mask_uses_the_resampled_arrays_as_they_are(data, bias_params, log, monkeypatch):
    dataset, masks = data
    returned = []

    def spy(*args):
        returned.append(resample_group(*args))
        return returned[-1]

    monkeypatch.setattr(steps_module, "resample_group", spy)
    store = store_with(dataset, bias_params)
    ResampleCustomSegmentsStep(segment_masks={"mine": masks[0]}).execute(log, pipeline_on(store))
    repaired = store.repaired_datasets[0]
    assert repaired.x_train is returned[0][0] and repaired.y_train is returned[0][1]
    assert repaired.protected_train is returned[0][2]
    assert repaired.name == "ResampleCustomSegmentsStep" and list(store.resampling_indx) == ["mine"]


@pytest.mark.parametrize("shift", [1, -1])
def test_custom_step_skips_masks_of_the_wrong_length(shift, data, bias_params, log, caplog):
    dataset, masks = data
    store = store_with(dataset, bias_params)
    n = len(dataset.x_train)
    bad = np.ones(n + shift, dtype=bool)
    ResampleCustomSegmentsStep(segment_masks={"bad": bad, "good": masks[1]}).execute(log, pipeline_on(store))
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [MASK_LENGTH]
    assert list(store.resampling_indx) == ["good"]

    caplog.clear()
    other = store_with(dataset, bias_params)
    assert ResampleCustomSegmentsStep(segment_masks={"bad": bad}).execute(log, pipeline_on(other)) is None
    assert not hasattr(other, "repaired_datasets") and not hasattr(other, "resampling_indx")
    assert [r.levelno for r in caplog.records] == [logging.WARNING]


def test_custom_step_joins_several_masks_and_takes_lists_of_booleans(data, bias_params, log):
    dataset, masks = data
    store = store_with(dataset, bias_params)
    ResampleCustomSegmentsStep(segment_masks={"a": masks[0], "b": list(masks[1])}).execute(log, pipeline_on(store))
    (x, y, _), _ = expected_join(dataset, masks, [0, 1], bias_params)
    np.testing.assert_array_equal(store.repaired_datasets[0].x_train, x)
    np.testing.assert_array_equal(store.repaired_datasets[0].y_train, y)


def test_custom_step_without_masks_fails_after_recording_its_ratio(data, bias_params, log):
    dataset, _ = data
    store = store_with(dataset, bias_params)
    with pytest.raises(AttributeError):
        ResampleCustomSegmentsStep().execute(log, pipeline_on(store))
    assert store.thresholds == [("ResampleCustomSegmentsStep", "ratio_resample", 1)]


def test_object_arrays_take_the_numpy_path_with_the_same_rows(data, bias_params, log):
    from vorn_core.biasparams import BiasParams
    from vorn_core.dataset import Dataset

    dataset, masks = data
    as_text = Dataset(x_train=dataset.x_train, y_train=dataset.y_train.astype(str).astype(object),
                      protected_train=np.where(dataset.protected_train == 1, "m", "f").astype(object),
                      x_valid=dataset.x_valid, y_valid=dataset.y_valid, protected_valid=dataset.protected_valid,
                      col=dataset.col, history=[], name="text")
    text_bias = BiasParams(protected="sex", privileged="m", unprivileged="f", positive_outcome_label="1",
                           negative_outcome_label="0")
    numeric, text = store_with(dataset, bias_params, segment_labels=masks), store_with(as_text, text_bias,
                                                                                       segment_labels=masks)
    ResampleBiasedSegmentsStep(feature_list=[0, "low"]).execute(log, pipeline_on(numeric))
    ResampleBiasedSegmentsStep(feature_list=[0, "low"]).execute(log, pipeline_on(text))
    np.testing.assert_array_equal(numeric.repaired_datasets[0].x_train, text.repaired_datasets[0].x_train)
    assert text.repaired_datasets[0].y_train.dtype == object


@pytest.mark.parametrize("layout", ["row-major", "column-major", "strided view", "float32 features"])
def test_direct_row_copy_gives_what_resample_group_calls_give(layout, data, bias_params, log, monkeypatch):
    from vorn_core.dataset import Dataset

    dataset, masks = data
    x = {"row-major": dataset.x_train, "column-major": np.asfortranarray(dataset.x_train),
         "strided view": np.hstack([dataset.x_train, dataset.x_train])[:, ::2],
         "float32 features": dataset.x_train.astype(np.float32)}[layout]
    ds = Dataset(x_train=x, y_train=dataset.y_train, protected_train=dataset.protected_train,
                 x_valid=dataset.x_valid, y_valid=dataset.y_valid, protected_valid=dataset.protected_valid,
                 col=dataset.col, history=[], name=layout)
    fast = store_with(ds, bias_params, segment_labels=masks)
    ResampleBiasedSegmentsStep(feature_list=[0, "low", 1]).execute(log, pipeline_on(fast))
    # a wrapper is not the module's own function: every segment goes through the call
    monkeypatch.setattr(steps_module, "resample_group", lambda *a: resample_group(*a))
    called = store_with(ds, bias_params, segment_labels=masks)
    ResampleBiasedSegmentsStep(feature_list=[0, "low", 1]).execute(log, pipeline_on(called))
    for name in ("x_train", "y_train", "protected_train"):
        got, expected = getattr(fast.repaired_datasets[0], name), getattr(called.repaired_datasets[0], name)
        assert got.dtype == expected.dtype and got.shape == expected.shape
        np.testing.assert_array_equal(got, expected)
    for label in (0, "low", 1):
        for got, expected in zip(fast.resampling_indx[label], called.resampling_indx[label]):
            np.testing.assert_array_equal(got, expected)


def test_an_empty_segment_adds_no_rows(data, bias_params, log):
    dataset, masks = data
    masks = dict(masks, empty=np.zeros(len(dataset.x_train), dtype=bool))
    store = store_with(dataset, bias_params, segment_labels=masks)
    ResampleBiasedSegmentsStep(feature_list=["empty", 1]).execute(log, pipeline_on(store))
    (x, _, _), _ = expected_join(dataset, masks, [1], bias_params)
    np.testing.assert_array_equal(store.repaired_datasets[0].x_train, x)
    assert [len(i) for i in store.resampling_indx["empty"]] == [0, 0, 0, 0]

    only_empty = store_with(dataset, bias_params, segment_labels=masks)
    ResampleBiasedSegmentsStep(feature_list=["empty"]).execute(log, pipeline_on(only_empty))
    assert only_empty.repaired_datasets[0].x_train.shape == (0, 3)
