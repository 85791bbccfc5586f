"""The typical road on the shipped German credit sample (protected attribute `sex`):

1. a data pipeline fits the default random forest and measures it with every fairness metric;
2. an identify pipeline segments the training rows, measures the model's bias per segment,
   flags the most biased segments and builds the issue tables;
3. a repair pipeline resamples the segments so that the two groups are balanced per outcome;
4. a debias pipeline runs 2 and 3 as phases, refits its own model on the repaired rows,
   measures it again and counts the validation predictions that changed against step 1;
5. an evaluation runs the identification again on the repaired rows, for the issue
   summary before and after repair.

Run it with `make demo`. `run_road` is also what the tests and the benchmark run.
"""
import collections
import logging

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier

from vorn_core import (BiasParams, CalculatePipelineChangeStatsStep, DataPipeline, DebiasPipeline,
                       DefaultRandomForestClassifier, EncodeLabels, EvaluateDebiasPipeline, FitSegmentStep,
                       GetGroupLabelStep, IdentifyBiasedSegmentPipeline, Model, ProfilerStep, ProtectedStatsStep,
                       RankBiasedSegmentsStep, RepairSegmentPipeline, accuracy, dataset_loader_from_pandas,
                       demographic_parity, equal_odds_tnr, equal_odds_tpr, equal_opportunity, load_sample,
                       metric_diff, true_neg_rate, true_pos_rate)

METRICS = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_opportunity, equal_odds_tpr,
           equal_odds_tnr]

# The identification's defaults keep only segments of at least 1000 training rows in the
# profile and issue tables (and call smaller ones "low_volume_group"). German credit has
# 1000 rows, 600 of them for training, so with those defaults every table is empty: the
# road asks for segments of at least 30 training rows instead.
GROUP_THRESHOLD = 30

# Segments by the levels of the categorical features. The k-means clusters ("cluster_level")
# depend on the scikit-learn release (its default number of k-means runs changed in 1.4), and
# this example prints the same results on every tested stack.
GROUP_DEF = ["feature_level"]

Road = collections.namedtuple("Road", "data identify repair debias evaluation before")


# The identification measures its model on the segments of the training rows. By default the
# model is fitted once, on all training rows, and a random forest scores its own training rows
# almost perfectly, so no segment looks biased. The road refits a small forest on each segment's
# own training part and measures it on the segment's held-out part instead.
def identify_model():
    return Model(model_architecture=RandomForestClassifier(n_estimators=50, min_samples_leaf=3, max_features=0.5,
                                                           random_state=4))


def german_credit():
    """The sample's dataset loader, labels encoded."""
    bias_params = BiasParams(protected="sex", privileged="male", unprivileged="female",
                             positive_outcome_label="good", negative_outcome_label="bad")
    loader = dataset_loader_from_pandas(load_sample("german_credit"), label="class", bias_params=bias_params,
                                        transforms=[EncodeLabels])
    return loader


def identify_steps(model, group_threshold, group_def):
    """The identify pipeline's default steps, with the segment-size threshold and the kinds of
    segments given."""
    return [
        GetGroupLabelStep(group_def=group_def),
        FitSegmentStep(model=model, fit_metrics=[accuracy], bias_metric=true_pos_rate, train_model_segment=True),
        RankBiasedSegmentsStep(cutoff=0.4),
        ProfilerStep(descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                     group_threshold=group_threshold),
        ProtectedStatsStep(sampling_threshold=80, skew_threshold=0.2, limited_features_threshold=0.2,
                           correlation_threshold=0.2, proxy_threshold=0.5, group_threshold=group_threshold),
    ]


def run_road(loader, metrics=METRICS, group_threshold=GROUP_THRESHOLD, group_def=GROUP_DEF,
             make_model=DefaultRandomForestClassifier, make_identify_model=identify_model):
    """Runs the whole road on a dataset loader; returns its pipelines and, in `before`, how
    long each metric list of the data pipeline was before the debias run appended to it.
    `make_model` builds the data and debias pipelines' models, `make_identify_model` the
    identification's."""
    data = DataPipeline(dataset_loader=loader, model=make_model(), metrics=metrics)
    data.run()
    before = {name: len(getattr(data.store, name)) for name in ("computed_metrics", "protected_metrics",
                                                               "diff_metrics")}

    model = make_identify_model()
    identify = IdentifyBiasedSegmentPipeline(pipeline=data, identify_model=model,
                                             steps=identify_steps(model, group_threshold, group_def))
    repair = RepairSegmentPipeline(pipeline=identify)
    debias = DebiasPipeline(data, model=make_model(), metrics=metrics, identify_pipeline=identify,
                            repair_pipeline=repair)
    debias.steps.append(CalculatePipelineChangeStatsStep(baseline_pipeline=data))
    debias.run()

    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluation.run()
    return Road(data, identify, repair, debias, evaluation, before)


def planted_difference(road, column, level):
    """The true positive rate of the privileged minus that of the unprivileged group on the
    validation rows of one categorical level, predicted by the model before repair (the data
    pipeline's) and after (the debias pipeline's): the same rows for both."""
    dataset, bias = road.data.store.dataset, road.data.store.bias_params
    rows = dataset.x_valid[:, list(dataset.col["features_col"]).index(column)] == level
    result = []
    for model in (road.data.model, road.debias.model):
        difference = metric_diff(true_pos_rate, pred=model.predict(dataset.x_valid[rows]),
                                 label=dataset.y_valid[rows], protected=dataset.protected_valid[rows],
                                 privileged=bias.privileged, unprivileged=bias.unprivileged,
                                 positive_outcome_label=bias.positive_outcome_label,
                                 negative_outcome_label=bias.negative_outcome_label)
        result.append(difference["true_pos_rate"])
    return tuple(result)


# ---------------------------------------------------------------- printing

def metric_table(road):
    """Overall, per-group and difference values before and after repair, one row per metric."""
    store, before = road.data.store, road.before
    rows = collections.defaultdict(dict)
    for field, columns in (("computed_metrics", ("overall",)), ("protected_metrics", ("privileged", "unprivileged")),
                           ("diff_metrics", ("difference",))):
        results = getattr(store, field)
        for when, part in (("before", results[:before[field]]), ("after", results[before[field]:])):
            for result in part:
                for name, value in result.items():
                    values = (value[1], value[3]) if field == "protected_metrics" else (value,)
                    for column, v in zip(columns, values):
                        rows[name][(column, when)] = v
    frame = pd.DataFrame.from_dict(rows, orient="index")
    order = [(c, w) for c in ("overall", "privileged", "unprivileged", "difference") for w in ("before", "after")]
    return frame[[c for c in order if c in frame.columns]]


def flagged_segments(road):
    """The flagged segments of the identification on the original rows."""
    store = road.debias.store
    masks, bias = store.segment_labels, store.segment_bias_metrics
    flagged = getattr(store, "biased_segment_labels", [])
    return pd.DataFrame({"segment": flagged,
                         "training rows": [int(np.sum(masks[s])) for s in flagged],
                         "true_pos_rate difference": [bias[s] for s in flagged]})


def issue_counts(before, after):
    """How many segments have each issue, before and after repair."""
    def counts(summary):
        return summary.groupby("issue")["segments"].apply(lambda lists: sum(len(s) for s in lists))

    both = pd.concat({"before": counts(before), "after": counts(after)}, axis=1)
    return both.fillna(0).astype(int)


def issue_lines(summary, width=100):
    """One line per issue and feature: the number of segments and the first of them."""
    lines = []
    for issue, feature, segments in summary[["issue", "features", "segments"]].itertuples(index=False):
        feature = feature if isinstance(feature, str) else "-"
        listed = ", ".join(str(s) for s in segments)
        if len(listed) > width - 50:
            listed = listed[:width - 53] + "..."
        lines.append(f"{issue:<24}{feature:<24}{len(segments):>4}  {listed}")
    return "\n".join(lines)


def show(title, text):
    print(f"\n=== {title}\n{text}")


def report(road):
    ev = road.evaluation
    states = ", ".join(f"{p.name} {p.state.name}" for p in (road.data, road.identify, road.repair, road.debias,
                                                             ev))
    show("Pipelines", states)
    show("Settings for this 1000-row sample", "\n".join([
        f"- tables keep segments of at least {GROUP_THRESHOLD} training rows (the default of 1000 leaves them empty)",
        "- each segment gets its own small forest, measured on the segment's held-out rows (one forest",
        "  fitted on all training rows scores them almost perfectly: no segment would look biased)",
        "- segments by the levels of the categorical features (k-means clusters differ between",
        "  scikit-learn releases)"]))
    with pd.option_context("display.float_format", "{:.3f}".format, "display.width", 140):
        show("Metrics on the validation rows, before and after repair",
             metric_table(road).to_string(na_rep="-") + "\n(-: the baseline's metric step computes no overall value of "
             "the equal-opportunity and equal-odds metrics\nand no group difference of accuracy and the two rates)")
        show("Flagged segments (privileged minus unprivileged true positive rate on the segment)",
             flagged_segments(road).to_string(index=False))
        repaired = road.debias.get_repaired_dataset()
        show("Repaired training data",
             f"{len(repaired.y_train)} rows (the original has {len(road.data.store.dataset.y_train)})")
        changed = road.debias.store.compared_pred_metrics[-1]
        show("Validation predictions changed by the repair", ", ".join(f"{k}: {v}" for k, v in changed.items()))
        before, after = ev.get_profiler_issues_summary_initial_debias(), ev.get_profiler_issues_summary_after_repair()
        show("Segments with each issue, before and after repair", issue_counts(before, after).to_string())
        show("Issue summary before repair (issue, feature, number of segments, segments)", issue_lines(before))
        show("Issue summary after repair (the identification again, on the repaired rows)", issue_lines(after))


if __name__ == "__main__":
    # the pipelines log every step at INFO level; keep their warnings, show the results
    logging.getLogger("vorn_core").setLevel(logging.WARNING)
    report(run_road(german_credit()))
