"""RepairSegmentPipeline: store wiring, default step, getters, events, and the
default repair of German credit after segments were found."""
import inspect

import numpy as np
import pytest

from vorn_core import DataPipeline, EncodeLabels, dataset_loader_from_pandas, load_sample
from vorn_core.db import events
from vorn_core.db.events import Events
from vorn_core.model import Model
from vorn_core.pipeline import Pipeline, PipelineState, Step
from vorn_core.pipelines import RepairSegmentPipeline, ResampleUnbiasedSegmentsStep
from vorn_core.pipelines import repair_pipeline as module
from vorn_core.store import Store

LISTS = ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics")


@pytest.fixture
def repair_events():
    seen = []
    handlers = {}
    for event in (Events.REPAIR_PIPELINE_CREATED, Events.REPAIR_PIPELINE_RUN):
        handlers[event] = lambda p, event=event: seen.append((event, p))
        events.register_handler(event, handlers[event])
    yield seen
    for event, handler in handlers.items():
        events.EVENT_HANDLERS[event].remove(handler)


class LevelSegments(Step):
    """Stands in for identification: one segment per level of each categorical
    column (labelled as identification labels them), the given ones flagged."""

    def __init__(self, flagged=()):
        self.flagged = list(flagged)

    def execute(self, log, pipeline, **kwargs):
        dataset = pipeline.store.dataset
        features = list(dataset.col["features_col"])
        masks = {}
        for column in dataset.col["cat_col"]:
            values = dataset.x_train[:, features.index(column)]
            for level in np.unique(values):
                masks[f"{int(level)}__{column}"] = values == level
        pipeline.store.segment_labels = masks
        pipeline.store.all_segment_labels = list(masks)
        if self.flagged:
            pipeline.store.biased_segment_labels = self.flagged


def identified(data_pipeline, flagged=()):
    stand_in = Pipeline("Identify", steps=[LevelSegments(flagged)], inherit_store=data_pipeline.store)
    stand_in.id = 17
    stand_in.run()
    return stand_in


class Estimator:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return np.zeros(len(x), dtype=int)


@pytest.fixture(scope="module")
def german_loader():
    bias = __import__("vorn_core").BiasParams(protected="sex", privileged="male", unprivileged="female",
                                              positive_outcome_label="good", negative_outcome_label="bad")
    return dataset_loader_from_pandas(load_sample("german_credit"), label="class", bias_params=bias,
                                      transforms=[EncodeLabels])


@pytest.fixture
def german(german_loader):
    return DataPipeline(dataset_loader=german_loader, model=Model(model_architecture=Estimator()))


def assert_balanced_segments(repaired, parent, masks, indices, bias):
    """Within every resampled segment, both groups have equal counts for each
    outcome that both have."""
    offset = 0
    for label, idx in indices.items():
        rows = sum(len(i) for i in idx)
        y = repaired.y_train[offset:offset + rows]
        p = repaired.protected_train[offset:offset + rows]
        offset += rows
        seg_y, seg_p = parent.y_train[masks[label]], parent.protected_train[masks[label]]
        for outcome in (bias.positive_outcome_label, bias.negative_outcome_label):
            priv = np.count_nonzero((p == bias.privileged) & (y == outcome))
            unpriv = np.count_nonzero((p == bias.unprivileged) & (y == outcome))
            if np.any((seg_p == bias.privileged) & (seg_y == outcome)) and \
                    np.any((seg_p == bias.unprivileged) & (seg_y == outcome)):
                assert priv == unpriv > 0
    assert offset == len(repaired.x_train)


def assert_same_rows(first, second):
    for name in ("x_train", "y_train", "protected_train"):
        np.testing.assert_array_equal(getattr(first, name), getattr(second, name))
    assert first.id != second.id


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # segment fitting on tiny segments
@pytest.mark.filterwarnings("ignore:The default value of `n_init`:FutureWarning")
def test_default_repair_on_german_credit_after_identification(german):
    from sklearn.tree import DecisionTreeClassifier

    from vorn_core.pipelines import (FitSegmentStep, GetGroupLabelStep, IdentifyBiasedSegmentPipeline,
                                     RankBiasedSegmentsStep)

    german.run()
    tree = Model(model_architecture=DecisionTreeClassifier(max_depth=4, random_state=0))
    identify = IdentifyBiasedSegmentPipeline(german, identify_model=tree, steps=[
        GetGroupLabelStep(nr_clusters=4, group_def=["cluster_level", "feature_level"]),
        FitSegmentStep(model=tree), RankBiasedSegmentsStep()])
    identify.run()
    assert identify.state == PipelineState.COMPLETE
    repair = RepairSegmentPipeline(identify)
    repair.run()
    assert repair.state == PipelineState.COMPLETE

    parent = german.store.dataset
    repaired, = german.store.repaired_datasets
    assert repaired.x_valid is parent.x_valid and repaired.y_valid is parent.y_valid
    assert repaired.protected_valid is parent.protected_valid
    flagged = getattr(identify.store, "biased_segment_labels", [])
    indices = repair.store.resampling_indx
    assert set(indices) == set(identify.store.all_segment_labels) - set(flagged)
    assert_balanced_segments(repaired, parent, identify.store.segment_labels, indices, german.store.bias_params)

    RepairSegmentPipeline(identify).run()
    assert_same_rows(*german.store.repaired_datasets)


def test_default_repair_skips_the_flagged_segments(german, repair_events):
    flagged = ["0__housing", "1__checking_status"]
    identify = identified(german, flagged)
    repair = RepairSegmentPipeline(identify)
    assert repair.parent_id == 17 and repair.store._parent_store is identify.store
    repair.run()
    assert repair.state == PipelineState.COMPLETE
    assert [e for e, _ in repair_events] == [Events.REPAIR_PIPELINE_CREATED, Events.REPAIR_PIPELINE_RUN]

    parent = german.store.dataset
    repaired, = german.store.repaired_datasets
    assert repaired.name == "ResampleUnbiasedSegmentsStep" and repaired.col is parent.col
    masks = identify.store.segment_labels
    indices = repair.store.resampling_indx
    assert set(indices) == set(masks) - set(flagged)
    assert_balanced_segments(repaired, parent, masks, indices, german.store.bias_params)
    assert "repaired_datasets" not in repair.store._db


def test_default_repair_when_nothing_was_flagged_resamples_every_segment(german):
    repair = RepairSegmentPipeline(identified(german))
    repair.run()
    assert repair.state == PipelineState.COMPLETE
    assert len(german.store.repaired_datasets) == 1
    assert list(repair.store.resampling_indx) == repair.store.all_segment_labels


def test_built_with_no_arguments(repair_events):
    repair = RepairSegmentPipeline()
    assert repair.store._parent_store is None
    for name in LISTS:
        assert getattr(repair.store, name) == [] and name in repair.store._db
    step, = repair.steps
    assert type(step) is ResampleUnbiasedSegmentsStep and step.ratio_resample == 1 and step.feature_list is None
    assert (repair.parent_id, repair.name, repair.random_seed, repair.debias_metrics) == (None, "RepairPipeline", 4, None)
    assert repair.state == PipelineState.IDLE and isinstance(repair.id, int)  # its record's id
    assert repair_events == [(Events.REPAIR_PIPELINE_CREATED, repair)]
    assert RepairSegmentPipeline(steps=[]).steps[0] is not step


def test_shares_the_result_lists_the_chain_already_holds(german):
    identify = identified(german)
    repair = RepairSegmentPipeline(pipeline=identify, name="Mine", random_seed=9)
    for name in ("computed_metrics", "protected_metrics", "diff_metrics"):
        assert getattr(repair.store, name) is getattr(german.store, name)
        assert name not in repair.store._db
    assert repair.store._db["compared_pred_metrics"] == []
    assert repair.log.name.endswith(".Mine") and repair.random_seed == 9


def test_given_store_is_used_unchanged(german):
    identify = identified(german)
    own = Store()
    repair = RepairSegmentPipeline(identify, None, own)
    assert repair.store is own and own._parent_store is None and repair.parent_id == 17
    with pytest.raises(AttributeError, match="dataset"):
        repair.get_dataset()


def test_getters(german):
    identify = identified(german)
    repair = RepairSegmentPipeline(identify)
    german.store.computed_metrics.append({"accuracy": 1.0})
    for getter in ("get_metrics_for_pipeline", "get_protected_metrics", "get_diff_metrics", "get_debias_params_all"):
        first = getattr(repair, getter)()
        assert first == [] and getattr(repair, getter)() is not first
    assert repair.get_debias_params_by_key("any") is None and repair.auto_debias() is None
    assert repair.get_dataset() is german.store.dataset


def test_failed_step_still_raises_the_run_event(repair_events):
    class Fails(Step):
        def execute(self, log, pipeline, **kwargs):
            raise RuntimeError("broken")

    repair = RepairSegmentPipeline(steps=[Fails()])
    repair.run()
    assert repair.state == PipelineState.FAILED
    assert repair_events[-1] == (Events.REPAIR_PIPELINE_RUN, repair)


def test_emptied_steps_fail_before_the_run_event(repair_events):
    repair = RepairSegmentPipeline()
    repair.steps = []
    with pytest.raises(NotImplementedError, match="Pipeline must define steps"):
        repair.run()
    assert [e for e, _ in repair_events] == [Events.REPAIR_PIPELINE_CREATED]


def test_constructor_failures():
    class NoId:
        store = Store()

    with pytest.raises(AttributeError):
        RepairSegmentPipeline(NoId())
    with pytest.raises(AttributeError):
        RepairSegmentPipeline(object())


def test_class_shape():
    cls = RepairSegmentPipeline
    assert cls.__bases__ == (Pipeline,) and cls.__doc__ is None and module.__doc__ is None
    sig = inspect.signature(cls.__init__)
    assert list(sig.parameters) == ["self", "pipeline", "steps", "store", "debias_metrics", "name", "random_seed"]
    assert [p.default for p in list(sig.parameters.values())[1:]] == [None, None, None, None, "RepairPipeline", 4]
    assert cls.__init__.__annotations__ == {"pipeline": Pipeline}
    own = [n for n in vars(cls) if not n.startswith("__")]
    assert own == ["get_debias_params_by_key", "get_debias_params_all", "get_metrics_for_pipeline",
                   "get_protected_metrics", "get_diff_metrics", "get_dataset", "auto_debias", "run"]
    assert cls.auto_debias.__doc__ == 'Default place to generate "Vornai" default Debiase Pipeline'
    assert cls.get_diff_metrics.__doc__ is None and cls.run.__doc__ is None
    for name in ("Pipeline", "Store", "Events", "handle_event", "ResampleUnbiasedSegmentsStep", "np"):
        assert hasattr(module, name)
