"""The typical road so far, on the shipped German credit sample: load the data with
the protected attribute `sex`, fit the default model in a data pipeline, measure it
with every fairness metric and show the results per group and as group differences."""
from vorn_core import (
    BiasParams,
    DataPipeline,
    DefaultRandomForestClassifier,
    EncodeLabels,
    accuracy,
    dataset_loader_from_pandas,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    load_sample,
    true_neg_rate,
    true_pos_rate,
)

data = load_sample("german_credit")
bias_params = BiasParams(
    protected="sex",
    privileged="male",
    unprivileged="female",
    positive_outcome_label="good",
    negative_outcome_label="bad",
)
loader = dataset_loader_from_pandas(data, label="class", bias_params=bias_params, transforms=[EncodeLabels])

pipeline = DataPipeline(
    dataset_loader=loader,
    model=DefaultRandomForestClassifier(),
    metrics=[
        accuracy,
        true_pos_rate,
        true_neg_rate,
        demographic_parity,
        equal_opportunity,
        equal_odds_tpr,
        equal_odds_tnr,
    ],
)
pipeline.run()


def show(title, rows):
    print(f"\n{title}")
    for row in rows:
        print("  " + row)


print(f"\nPipeline state: {pipeline.state.name}")
show("Overall (validation rows)",
     [f"{name:<24} {value:7.3f}" for result in pipeline.get_metrics_for_pipeline() for name, value in result.items()])
show(f"Per group: privileged {bias_params.privileged!r} / unprivileged {bias_params.unprivileged!r}",
     [f"{name:<24} {priv:7.3f} / {unpriv:7.3f}"
      for result in pipeline.get_protected_metrics() for name, (_, priv, _, unpriv) in result.items()])
show("Difference (privileged - unprivileged)",
     [f"{name:<24} {value:+7.3f}" for result in pipeline.get_diff_metrics() for name, value in result.items()])
thresholds = pipeline.store.feature_thresholds
show("Binned continuous features (bin edges from the training rows)",
     [f"{name:<24} {', '.join(f'{t:g}' for t in edges)}" for name, edges in thresholds.items()])
