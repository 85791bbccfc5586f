"""The whole road on German credit (the example's `run_road`): every pipeline
completes, the result lists grow as they should, the debiased model is the one
fitted on the repaired rows, the prediction changes match the two models and the
issue tables exist before and after repair."""
import importlib.util
import pathlib
import numpy as np
import pandas as pd
import pytest

import vorn_core.metrics as m
from vorn_core import DefaultRandomForestClassifier, EvaluateDebiasPipeline
from vorn_core.pipeline import PipelineState

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "typical_road.py"


def load_example():
    spec = importlib.util.spec_from_file_location("typical_road", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def example():
    return load_example()


@pytest.fixture(scope="module")
def road(example):
    return example.run_road(example.german_credit())


def test_every_pipeline_completes(road):
    assert [p.state for p in road[:5]] == [PipelineState.COMPLETE] * 5


def test_result_lists_grow_as_specified(road, example):
    store = road.data.store
    n = len(example.METRICS)
    # the repaired-data metric step gives every metric all three results
    assert {f: len(getattr(store, f)) - road.before[f] for f in road.before} == dict.fromkeys(road.before, n)
    assert len(store.repaired_datasets) == 1 and len(road.debias.store.compared_pred_metrics) == 1
    assert road.debias.get_metrics_for_pipeline() is store.computed_metrics


def test_the_debiased_model_is_fitted_on_the_repaired_rows(road):
    repaired, original = road.debias.get_repaired_dataset(), road.data.store.dataset
    assert repaired.name != original.name and repaired.x_valid is original.x_valid
    assert road.debias.store.biased_segment_labels  # something was flagged and left out of the repair
    reference = DefaultRandomForestClassifier()
    reference.fit(repaired.x_train, repaired.y_train)
    np.testing.assert_array_equal(road.debias.model.predict(original.x_valid), reference.predict(original.x_valid))


def test_prediction_changes_match_the_two_models(road):
    valid = road.data.store.dataset.x_valid
    predi, predf = road.data.model.predict(valid), road.debias.model.predict(valid)
    bias = road.data.store.bias_params
    changed = road.debias.store.compared_pred_metrics[0]
    assert changed == m.predictions_changed(predi, predf, bias.positive_outcome_label, bias.negative_outcome_label)
    assert changed["all_outcome_changed"] == int(np.sum(predi != predf))


def test_issue_tables_before_and_after_repair(road):
    ev = road.evaluation
    for table in ("issues_dataframe_final", "corr_dataframe_clean", "proxy_dataframe_clean",
                  "profiler_dataframe_clean", "profiler_dataframe_top5", "profiler_issues_summary"):
        initial, after = getattr(ev, f"get_{table}_initial_debias")(), getattr(ev, f"get_{table}_after_repair")()
        assert isinstance(initial, pd.DataFrame) and isinstance(after, pd.DataFrame) and initial is not after
    assert len(ev.get_profiler_issues_summary_initial_debias()) > 0  # the road's threshold keeps segments
    assert len(ev.get_profiler_dataframe_clean_initial_debias()) > 0
    masks = ev.get_identify_segment_labels()
    assert all(len(mask) == len(road.debias.get_repaired_dataset().y_train) for mask in masks.values())


def test_an_evaluation_leaves_the_callers_models_alone(road):
    valid = road.data.store.dataset.x_valid
    before = road.data.model.predict(valid), road.debias.model.predict(valid)
    again = EvaluateDebiasPipeline(debias_pipeline=road.debias)
    again.run()
    assert again.state is PipelineState.COMPLETE
    np.testing.assert_array_equal(road.data.model.predict(valid), before[0])
    np.testing.assert_array_equal(road.debias.model.predict(valid), before[1])


def test_the_example_runs_from_a_fresh_process(fresh_python, tmp_path):
    text = fresh_python(
        "from vorn_core.db import models\n"
        f"models.set_dsn({'sqlite:///' + str(tmp_path / 'road.db')!r})\n"
        "import runpy\n"
        f"runpy.run_path({str(EXAMPLE)!r}, run_name='__main__')\n")
    assert ("DataPipeline COMPLETE, IdentifyPipeline COMPLETE, RepairPipeline COMPLETE, DebiasPipeline COMPLETE, "
            "EvaluateDebiasPipeline COMPLETE") in text
    for heading in ("Metrics on the validation rows, before and after repair", "Flagged segments",
                    "Validation predictions changed by the repair", "Issue summary before repair",
                    "Issue summary after repair", "segments of at least 30 training rows"):
        assert heading in text


# ---------------------------------------------------------------- planted bias

@pytest.fixture(scope="module")
def one_thread():
    # k-means and the forests give the same results on one thread; on a busy machine
    # their thread pools only cost time
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        yield


@pytest.mark.parametrize("seed", [0, 1])
def test_repair_lowers_the_planted_segments_bias(seed, example, one_thread):
    import synthetic
    from vorn_core import dataset_loader_from_pandas

    frame, bias = synthetic.make_table(n=10_000, seed=seed, bias_level=("cat_1", 2))
    loader = dataset_loader_from_pandas(frame, label=synthetic.LABEL, bias_params=bias,
                                        cat_col=synthetic.cat_cols(frame), cont_col=synthetic.cont_cols(frame))
    road = example.run_road(loader, metrics=[m.true_pos_rate], group_threshold=1000)
    assert road.debias.state is PipelineState.COMPLETE
    before, after = example.planted_difference(road, "cat_1", 2)
    assert before > 0.2 and after < before - 0.1


def test_the_road_on_a_table_with_missing_values(one_thread):
    # XGBoost takes the missing values as they are; the rows without a cat_1 level are a
    # segment of their own in the identification before and after repair
    import synthetic
    from vorn_core import (DataPipeline, DebiasPipeline, DefaultXGBoostClassifier, IdentifyBiasedSegmentPipeline,
                           RepairSegmentPipeline, dataset_loader_from_pandas)

    frame, bias = synthetic.make_table(n=6000, seed=0, bias_level=("cat_1", 2), missing=("cat_1", 0.1))
    loader = dataset_loader_from_pandas(frame, label=synthetic.LABEL, bias_params=bias,
                                        cat_col=synthetic.cat_cols(frame), cont_col=synthetic.cont_cols(frame))
    data = DataPipeline(dataset_loader=loader, model=DefaultXGBoostClassifier(), metrics=[m.true_pos_rate])
    data.run()
    identify = IdentifyBiasedSegmentPipeline(pipeline=data, identify_model=DefaultXGBoostClassifier(),
                                             group_def=["feature_level"])
    repair = RepairSegmentPipeline(pipeline=identify)
    debias = DebiasPipeline(data, model=DefaultXGBoostClassifier(), metrics=[m.true_pos_rate],
                            identify_pipeline=identify, repair_pipeline=repair)
    debias.run()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluation.run()
    assert [p.state for p in (data, identify, repair, debias, evaluation)] == [PipelineState.COMPLETE] * 5

    holes = np.isnan(data.store.dataset.x_train[:, 1])
    x, _, _ = debias.get_identify_segment_by_label("nan__cat_1")
    assert len(x) == holes.sum() > 0 and np.isnan(x[:, 1]).all()
    repaired = debias.store.repaired_datasets[0].x_train
    after = evaluation.get_identify_segment_labels()["nan__cat_1"]
    np.testing.assert_array_equal(after, np.isnan(repaired[:, 1]))
    assert after.any()
    assert (evaluation.get_issues_dataframe_final_after_repair().segment == "nan__cat_1").any()


# ---------------------------------------------------------------- threads for the fits

def test_the_fits_honour_the_callers_joblib_settings(example, monkeypatch):
    # every fit runs on the caller's thread, so a forest that leaves n_jobs unset
    # builds its trees on as many threads as the caller's joblib.parallel_config
    # gives it; the results do not change
    import threading

    import joblib
    import synthetic
    from sklearn.ensemble import RandomForestClassifier
    from vorn_core import Model, dataset_loader_from_pandas

    seen = []
    fit = RandomForestClassifier.fit

    def recording_fit(self, x, y, **kw):
        # the threads the forest's own Parallel(n_jobs=self.n_jobs, prefer="threads") takes here
        workers = joblib.Parallel(n_jobs=self.n_jobs, prefer="threads")._effective_n_jobs()
        seen.append((workers, threading.get_ident()))
        return fit(self, x, y, **kw)

    monkeypatch.setattr(RandomForestClassifier, "fit", recording_fit)

    def forest():
        return Model(model_architecture=RandomForestClassifier(n_estimators=8, max_depth=6, random_state=1))

    frame, bias = synthetic.make_table(n=4000, seed=0, bias_level=("cat_1", 2))

    def run():
        loader = dataset_loader_from_pandas(frame, label=synthetic.LABEL, bias_params=bias,
                                            cat_col=synthetic.cat_cols(frame), cont_col=synthetic.cont_cols(frame))
        road = example.run_road(loader, metrics=[m.true_pos_rate], group_threshold=100, make_model=forest,
                                make_identify_model=forest)
        valid = road.data.store.dataset.x_valid
        return [road.data.model.predict(valid), road.debias.model.predict(valid),
                road.evaluation.get_profiler_issues_summary_after_repair()]

    alone = run()
    assert {n for n, _ in seen} == {1}
    seen.clear()
    with joblib.parallel_config(backend="threading", n_jobs=2):
        together = run()
    # the data model, a refit per segment (twice), the debias model and the evaluation's two copies
    assert len(seen) > 20 and set(seen) == {(2, threading.get_ident())}
    for a, b in zip(alone[:2], together[:2]):
        np.testing.assert_array_equal(a, b)
    pd.testing.assert_frame_equal(alone[2], together[2])
