"""Recording pipeline runs in an SQLite file.

1,000 pipelines, each built (its record is written) and run once with the results of all
seven metric functions (4 overall, 4 difference and 7 per-group entries: 15 metrics rows per
run), through the real event handlers. Prints runs per second and the database size.

Side by side, on the same inputs and in fresh files: the run handler as built (each metrics
row linked from its own side) against the same handler appending the rows to the record's
`metrics` collection, which first loads the rows that earlier runs stored. The second table
runs one pipeline many times, where that load grows with every run.
"""
import logging
import os
import tempfile
import time

import numpy as np

import vorn_core.metrics as m
from vorn_core.db import handlers, models
from vorn_core.db.events import EVENT_HANDLERS, Events, handle_event
from vorn_core.db.models import MetricsRecord, PipelineRecord
from vorn_core.pipeline import Pipeline

ALL = [m.accuracy, m.true_pos_rate, m.true_neg_rate, m.demographic_parity, m.equal_opportunity, m.equal_odds_tpr,
       m.equal_odds_tnr]


def metric_entries():
    rng = np.random.default_rng(0)
    args = dict(pred=rng.integers(0, 2, 400), label=rng.integers(0, 2, 400), protected=rng.integers(0, 2, 400),
                privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    computed = [f(**args) for f in ALL if f.__name__ not in ("equal_opportunity", "equal_odds_tpr", "equal_odds_tnr")]
    diff = [m.metric_diff(metric=f, **args) for f in ALL
            if f.__name__ not in ("accuracy", "true_pos_rate", "true_neg_rate")]
    protected = [m.metric_protected(metric=f, **args) for f in ALL]
    return computed, diff, protected


COMPUTED, DIFF, PROTECTED = metric_entries()


class Recorded(Pipeline):
    """A data pipeline's events and metric getters around an empty step list."""

    def __init__(self, name):
        super().__init__(name, steps=[])
        handle_event(Events.DATA_PIPELINE_CREATED, self)

    def run(self):
        self.start_date = models.datetime.datetime.utcnow()
        handle_event(Events.DATA_PIPELINE_RUN, self)

    def get_metrics_for_pipeline(self):
        return COMPUTED

    def get_diff_metrics(self):
        return DIFF

    def get_protected_metrics(self):
        return PROTECTED


def record_by_collection_append(pipeline):
    """The run handler with rows appended to the loaded `metrics` collection."""
    with models.get_session() as session:
        record = session.get(PipelineRecord, pipeline.id)
        record.start_date = pipeline.start_date
        record.last_modified_date = models.datetime.datetime.utcnow()
        record.state = pipeline.state
        session.add(record)
        lists = (("computed", pipeline.get_metrics_for_pipeline()), ("diff", pipeline.get_diff_metrics()),
                 ("protected", pipeline.get_protected_metrics()))
        for kind, entries in lists:
            for entry in entries:
                record.metrics.append(MetricsRecord(kind=kind, result=entry))
        session.commit()


def fresh_database(folder, name):
    if models._Session is not None:
        models._Session.remove()
    if models._engine is not None:
        models._engine.dispose()
    path = os.path.join(folder, name)
    models._dsn, models._engine, models._Session = f"sqlite:///{path}", None, None
    models.get_session()
    return path


def use_run_handler(handler):
    EVENT_HANDLERS[Events.DATA_PIPELINE_RUN] = [handler]


def many_pipelines(n):
    t0 = time.perf_counter()
    for i in range(n):
        Recorded(f"p{i}").run()
    return time.perf_counter() - t0


def one_pipeline(n):
    p = Recorded("again")
    t0 = time.perf_counter()
    for _ in range(n):
        p.run()
    return time.perf_counter() - t0


def main():
    logging.disable(logging.WARNING)
    saved = {e: list(EVENT_HANDLERS[e]) for e in Events}
    variants = [("linked from the row", handlers.record_pipeline_run),
                ("collection append", record_by_collection_append)]
    rows_per_run = len(COMPUTED) + len(DIFF) + len(PROTECTED)
    with tempfile.TemporaryDirectory() as folder:
        print(f"{1000} pipelines built and run once, {rows_per_run} metrics rows per run (SQLite file)")
        first = None
        for label, handler in variants:
            path = fresh_database(folder, f"many-{len(label)}.db")
            use_run_handler(handler)
            seconds = many_pipelines(1000)
            size = os.path.getsize(path)
            rows = models.get_session().query(MetricsRecord).count()
            first = first or seconds
            print(f"  {label:22s} {1000 / seconds:8.1f} runs/s   {size / 1e6:6.2f} MB   {rows} rows   "
                  f"time ratio {seconds / first:5.2f}")
        runs = 300
        print(f"one pipeline run {runs} times, {rows_per_run} rows per run")
        first = None
        for label, handler in variants:
            fresh_database(folder, f"one-{len(label)}.db")
            use_run_handler(handler)
            seconds = one_pipeline(runs)
            first = first or seconds
            print(f"  {label:22s} {runs / seconds:8.1f} runs/s   time ratio {seconds / first:5.2f}")
        fresh_database(folder, "last.db")
        models._Session.remove()
        models._engine.dispose()
    for e, hs in saved.items():
        EVENT_HANDLERS[e] = hs


if __name__ == "__main__":
    main()
