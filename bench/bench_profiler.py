"""The feature profiler on 1e5 and 1e6 synthetic training rows x 12 features x
20 segments (10 cluster segments, 2 categorical columns of 5 levels): ProfilerStep
against a pandas groupby formulation of the same table written here (group means
per segmentation, the index arithmetic on whole columns, then the same ranking,
merge, sorting, filtering and JSON; no entropies, which the step also checks),
side by side in one process on the same inputs, the two runs interleaved. The
tables must be equal (statistics within 1e-12 relative: pandas' grouped mean sums
in another order). Prints the best and the median of several runs and their
ratios; the goal, at 1e6 rows, is a step at least 4x as fast. The 1e5 figure
has no goal: there the step's pandas ranking, merge, sorts and JSON of its 240
rows, a fixed cost of some milliseconds, are about a third of the formulation's
time. The step's kernel uses OMP_NUM_THREADS threads when that is set, else one
per CPU of the process."""
import os
import pathlib
import statistics
import sys
import time
import types
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import synthetic  # noqa: E402

from vorn_core.pipelines import ProfilerStep  # noqa: E402
from vorn_core.store import Store  # noqa: E402

SIZES, CLUSTERS, LEVELS, REPEAT = (100_000, 1_000_000), 10, 5, 15
GOALS = {1_000_000: 4.0}  # rows -> least ratio of the best times
COLUMNS = ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic", "feature_segment_index",
           "feature_index_ranking", "comparison_with_average", "group_volume"]
VISIBLE = ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
           "comparison_with_average", "group_volume"]


def inputs(n):
    frame, _ = synthetic.make_table(n, seed=3, n_categorical=2, n_levels=LEVELS, n_continuous=10)
    names = [c for c in frame.columns if c not in (synthetic.LABEL, synthetic.PROTECTED)]
    x = frame[names].to_numpy(dtype=float)
    clusters = np.random.default_rng(4).integers(0, CLUSTERS, n).astype(np.int32)
    masks = {k: clusters == k for k in np.unique(clusters)}
    for j in range(2):
        for level in np.unique(x[:, j]):
            masks[f"{int(level)}__cat_{j}"] = x[:, j] == level
    bias = {label: v for label, v in zip(masks, np.linspace(-0.3, 0.5, len(masks)))}
    return x, names, clusters, masks, bias


def run_step(x, names, masks, bias):
    store = Store()
    store.dataset = types.SimpleNamespace(x_train=x, get_dataset_column_names=lambda: np.array(names))
    store.segment_labels = masks
    store.segment_bias_metrics = bias
    ProfilerStep().execute(None, types.SimpleNamespace(store=store))
    return store.profiler_dataframe_clean, store.profiler_dataframe_top5, store.profiler_json


def run_pandas(x, names, clusters, bias, index_threshold=20, lf_threshold=0.2, group_threshold=1000):
    df = pd.DataFrame(x, columns=names)
    overall = df.mean()
    parts = []
    for key, label_of in [(clusters, lambda v: v)] + [
            (df[f"cat_{j}"].to_numpy(), lambda v, j=j: f"{int(v)}__cat_{j}") for j in range(2)]:
        grouped = df.groupby(key)
        means, sizes = grouped.mean(), grouped.size()
        long = means.stack().rename("feature_segment_statistic").reset_index()
        long.columns = ["segment", "feature_name", "feature_segment_statistic"]
        long["group_volume"] = long["segment"].map(sizes)
        long["segment"] = [label_of(v) for v in long["segment"]]
        parts.append(long)
    prof = pd.concat(parts, ignore_index=True)
    a = prof["feature_name"].map(overall).to_numpy()
    s = prof["feature_segment_statistic"].to_numpy()
    prof["feature_all_statistic"] = a
    index = np.trunc(100 * (1 + (s - a) / np.where(a == 0, 0.1, np.abs(a)))).astype(np.int64)
    prof["feature_segment_index"] = index
    prof["feature_index_ranking"] = np.abs(index - 100)
    prof["comparison_with_average"] = np.where(index > 100 + index_threshold, "above_average",
                                               np.where(index < 100 - index_threshold, "below_average",
                                                        "within_avg_interval"))
    prof = prof[COLUMNS]
    prof["rank_index"] = prof.groupby(["segment"])["feature_index_ranking"].rank(ascending=False)
    b = pd.DataFrame.from_dict(bias, orient="index")
    b["segment"] = b.index
    prof = prof.merge(b, how="outer", left_on=["segment"], right_on=["segment"]).rename(columns={0: "equal_opp_diff"})
    prof["limited_features_issue"] = np.where(prof.equal_opp_diff > lf_threshold, "limited_features_issue",
                                              "no_issue")
    clean = prof.sort_values(["segment", "rank_index"], ascending=False)
    clean = clean.loc[clean.group_volume >= group_threshold]
    top = clean.sort_values(["segment", "rank_index"], ascending=True).groupby("segment").head(5)
    return clean, top[VISIBLE], clean.to_json(orient="split")


def compare(ours, theirs):
    """Row for row by (segment, feature): statistics within 1e-12, the rest equal."""
    key = ["segment", "feature_name"]
    a = ours.assign(segment=ours.segment.astype(str)).set_index(key)
    b = theirs.assign(segment=theirs.segment.astype(str)).set_index(key).loc[a.index]
    for col in ("feature_all_statistic", "feature_segment_statistic"):
        assert np.allclose(a[col], b[col], rtol=1e-12, atol=0), col
    differ = int((a.feature_segment_index != b.feature_segment_index).sum())
    same = [c for c in a.columns if c not in ("feature_all_statistic", "feature_segment_statistic")]
    if differ == 0:
        pd.testing.assert_frame_equal(a[same], b[same], check_dtype=False)
    return differ


def interleaved(step, pandas):
    """Runs the two REPEAT times, turn about: their times and last results."""
    times, results = ([], []), [None, None]
    for _ in range(REPEAT):
        for k, fn in enumerate((step, pandas)):
            t0 = time.perf_counter()
            results[k] = fn()
            times[k].append(time.perf_counter() - t0)
    return times, results


def main():
    warnings.simplefilter("ignore", RuntimeWarning)  # the entropies' 0/0 and -inf/-inf, shown once is enough
    print(f"threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(unset)')}, "
          f"CPUs of the process {len(os.sched_getaffinity(0))}; best of {REPEAT} interleaved runs, then median")
    for n in SIZES:
        x, names, clusters, masks, bias = inputs(n)
        (t_step, t_pandas), ((clean, top5, _), (clean_p, top5_p, _)) = interleaved(
            lambda: run_step(x, names, masks, bias), lambda: run_pandas(x, names, clusters, bias))
        assert len(clean) == len(clean_p) == 20 * len(names) and len(top5) == len(top5_p) == 100
        differ = compare(clean, clean_p)
        best, median = (min(t_step), min(t_pandas)), (statistics.median(t_step), statistics.median(t_pandas))
        goal = f"goal at least {GOALS[n]:.0f}x" if n in GOALS else "no goal"
        print(f"profiler, {n:>9,} rows x {len(names)} features x {len(masks)} segments: "
              f"ProfilerStep {best[0] * 1e3:7.1f} ms, pandas groupby {best[1] * 1e3:7.1f} ms, "
              f"ratio {best[1] / best[0]:5.1f}x ({goal}; medians {median[0] * 1e3:.1f} / {median[1] * 1e3:.1f} ms, "
              f"{median[1] / median[0]:.1f}x); index cells that differ: {differ}")


if __name__ == "__main__":
    main()
