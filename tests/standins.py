"""Small identify and repair pipelines for the debias and evaluation tests: plain
`Pipeline` subclasses whose steps write the store fields that the real ones
write, so those tests do not depend on k-means or resampling."""
import numpy as np
import pandas as pd
from sklearn.tree import DecisionTreeClassifier

from vorn_core.dataset import Dataset
from vorn_core.model import Model
from vorn_core.pipeline import Pipeline, Step
from vorn_core.store import Store

TABLES = ("profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean",
          "corr_dataframe_clean", "issues_dataframe_final", "issues_summary")


def tree():
    """A small deterministic model whose predictions depend on the rows it was fitted on."""
    return Model(model_architecture=DecisionTreeClassifier(max_depth=3, random_state=0))


class LabelHalves(Step):
    """Two segments over the training rows (first and second half); flags the second."""

    def execute(self, log, pipeline, **kwargs):
        store = pipeline.store
        n = len(store.dataset.y_train)
        first = np.arange(n) < n // 2
        store.segment_labels = {0: first, 1: ~first}
        store.all_segment_labels = [0, 1]
        store.biased_segment_labels = [1]
        for table in TABLES:
            setattr(store, table, pd.DataFrame({"table": [table], "rows": [n]}))
        store.set_default("thresholds", [])
        store.thresholds.append(("LabelHalves", "cutoff", 0.5))


class Fail(Step):
    def execute(self, log, pipeline, **kwargs):
        raise RuntimeError("stand-in failure")


class RepeatSegment(Step):
    """A repaired dataset of the training rows of the flagged segments, each
    taken twice; adds nothing when no segments were labelled."""

    def execute(self, log, pipeline, **kwargs):
        store = pipeline.store
        try:
            masks, flagged = store.segment_labels, store.biased_segment_labels
        except AttributeError:
            log.info("no segments to repair")
            return
        parent = store.dataset
        rows = np.concatenate([np.flatnonzero(masks[label]) for label in flagged] * 2)
        store.repaired_datasets.append(Dataset(
            x_train=parent.x_train[rows], y_train=parent.y_train[rows], protected_train=parent.protected_train[rows],
            x_valid=parent.x_valid, y_valid=parent.y_valid, protected_valid=parent.protected_valid,
            col=parent.col, history=parent.history, name="RepeatSegment"))


class StandInPipeline(Pipeline):
    """Built on a pipeline like the real ones: a child of its store."""

    def __init__(self, pipeline=None, steps=None, name=None):
        store = Store(parent_store=pipeline.store) if pipeline is not None else None
        super().__init__(name=name or type(self).__name__, steps=steps, store=store)
        if pipeline is not None:
            self.parent_id = pipeline.id


class Identify(StandInPipeline):
    def __init__(self, pipeline=None, fail=False):
        super().__init__(pipeline, [Fail()] if fail else [LabelHalves()])


class Repair(StandInPipeline):
    def __init__(self, pipeline=None, fail=False):
        super().__init__(pipeline, [Fail()] if fail else [RepeatSegment()])
