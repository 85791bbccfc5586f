"""ProtectedStatsStep on 1e5 and 1e6 synthetic training rows x 12 features x 20
segments (the ten levels of two categorical features), against a pandas groupby
formulation of the sampling, proxy and correlation-difference tables written
here (per-level means by transform, centred products summed by groupby), side by
side in one process on the same inputs. The step does more (issue table and
summary on top); the tables both produce must be equal. At 1e5 rows the step is
also timed against the formulation the tables are specified in (numpy.corrcoef
per segment and feature). Prints the best of several runs and the ratios."""
import logging
import pathlib
import sys
import time
import types

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import synthetic  # noqa: E402  (the shared planted-bias generator)
from protected_stats_reference import reference_tables  # noqa: E402
from timing import best  # noqa: E402

from vorn_core.dataset import Dataset  # noqa: E402
from vorn_core.pipelines.steps import ProtectedStatsStep  # noqa: E402
from vorn_core.store import Store  # noqa: E402

REPEAT = 3
CATEGORICAL = ["cat_0", "cat_1"]
LOG = logging.getLogger("bench")


def make_case(n):
    frame, bias = synthetic.make_table(n=n, seed=1, n_categorical=2, n_levels=10, n_continuous=10,
                                       bias_level=("cat_1", 3))
    features = [c for c in frame.columns if c not in (synthetic.LABEL, synthetic.PROTECTED)]
    x = frame[features].to_numpy(dtype=np.float64)
    y = frame[synthetic.LABEL].to_numpy()
    prot = frame[synthetic.PROTECTED].to_numpy()
    ds = Dataset(x_train=x, y_train=y, protected_train=prot, x_valid=x[:10], y_valid=y[:10],
                 protected_valid=prot[:10],
                 col={"features_col": np.array(features), "cat_col": CATEGORICAL, "cont_col": features[2:]},
                 history=[], name="bench")
    store = Store()
    store.dataset, store.bias_params = ds, bias
    labels = [(col, level) for col in CATEGORICAL for level in range(10)]
    store.segment_labels = {f"{level}__{col}": frame[col].to_numpy() == level for col, level in labels}
    rng = np.random.default_rng(0)
    store.segment_bias_metrics = {k: float(v) for k, v in zip(store.segment_labels, rng.normal(0.1, 0.2, 20))}
    return frame, features, labels, store


def group_corr(df, key, cols, other):
    """Per level of `key`: Pearson correlation of every column with `other`."""
    centred = df[cols + [other]] - df.groupby(key)[cols + [other]].transform("mean")
    sxy = centred[cols].mul(centred[other], axis=0).groupby(df[key]).sum()
    sxx = (centred[cols] ** 2).groupby(df[key]).sum()
    syy = (centred[other] ** 2).groupby(df[key]).sum()
    return sxy / np.sqrt(sxx.mul(syy, axis=0))


def ranked(df, value, rank, ascending):
    df[rank] = df.groupby(["segment"])[value].rank(ascending=False)
    return df.sort_values(["segment", rank], ascending=ascending)


def pandas_tables(frame, features, labels, step):
    prot, label = synthetic.PROTECTED, synthetic.LABEL
    sampling, proxy, corr = [], [], []
    for col in CATEGORICAL:
        vols = frame.groupby([col, prot, label]).size().unstack([1, 2], fill_value=0)
        volume = frame.groupby(col).size()
        c_all = group_corr(frame, col, features, prot)
        c_priv = group_corr(frame[frame[prot] == synthetic.PRIVILEGED], col, features, label).abs()
        c_unpriv = group_corr(frame[frame[prot] == synthetic.UNPRIVILEGED], col, features, label).abs()
        for level in range(10):
            segment = f"{level}__{col}"
            v = vols.loc[level]
            pp, pn = v.get((1, 1), 0), v.get((1, 0), 0)
            up, un = v.get((0, 1), 0), v.get((0, 0), 0)
            sampling.append((segment, pp, pn, up, un, volume[level]))
            for f in features:
                r = c_all.loc[level, f]
                proxy.append((segment, f, r, "proxy_issue" if abs(r) > step.proxy_threshold else "no_issue",
                              volume[level]))
                a, b = c_priv.loc[level, f], c_unpriv.loc[level, f]
                d = abs(b - a)
                corr.append((segment, f, a, b, d, "no_issue" if d < step.correlation_threshold else "correlation_issue",
                             volume[level]))

    s = pd.DataFrame(sampling, columns=["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos",
                                        "vol_unpriv_neg", "group_volume"])
    vp, vu = s.vol_priv_pos + s.vol_priv_neg, s.vol_unpriv_pos + s.vol_unpriv_neg
    missing = (s[["vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg"]] == 0).any(axis=1)
    share_u, share_p = s.vol_unpriv_pos / vu, s.vol_priv_pos / vp
    s.insert(5, "sample_issue1", np.where(missing, "missing_sample", "no_issue"))
    s.insert(6, "sample_issue2", np.select(
        [missing, 100 * (1 + (vu - vp) / (vu + vp)) < step.sampling_threshold,
         100 * (1 + (vp - vu) / (vu + vp)) < step.sampling_threshold],
        ["missing_sample", "low_unpriv_sample", "low_priv_sample"], "no_issue"))
    s.insert(7, "sample_issue3", np.select(
        [missing, share_u - share_p > step.skew_threshold, share_p - share_u > step.skew_threshold],
        ["missing_sample", "skewed_priv_sample", "skewed_unpriv_sample"], "no_issue"))
    p = ranked(pd.DataFrame(proxy, columns=["segment", "feature_name", "correlation", "proxy_issue", "group_volume"]),
               "correlation", "rank_proxy", True)
    c = ranked(pd.DataFrame(corr, columns=["segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                           "correlation_difference", "correlation_issue", "group_volume"]),
               "correlation_difference", "rank_corr_diff", False)
    t = step.group_threshold
    return {"sampling_dataframe_clean": s.loc[s.group_volume >= t], "proxy_dataframe_clean": p.loc[p.group_volume >= t],
            "corr_dataframe_clean": c.loc[c.group_volume >= t]}


def main():
    for n in (100_000, 1_000_000):
        frame, features, labels, store = make_case(n)
        step = ProtectedStatsStep()
        pipeline = types.SimpleNamespace(store=store)
        t_step, _ = best(lambda: step.execute(LOG, pipeline), REPEAT)
        t_pandas, tables = best(lambda: pandas_tables(frame, features, labels, step), REPEAT)
        for name, table in tables.items():
            got = getattr(store, name)
            pd.testing.assert_frame_equal(got, table, check_exact=False, rtol=1e-9, atol=1e-12,
                                          check_dtype=False, check_index_type=False)
        print(f"{n:>9} rows x {len(features)} features x {len(labels)} segments: step {t_step * 1e3:8.1f} ms, "
              f"pandas groupby (three tables) {t_pandas * 1e3:8.1f} ms, ratio {t_pandas / t_step:5.1f}x")
        if n == 100_000:
            t0 = time.perf_counter()
            ref = reference_tables(store, step)
            t_ref = time.perf_counter() - t0
            pd.testing.assert_frame_equal(store.issues_summary, ref["issues_summary"])
            print(f"{'':>9} per-segment numpy.corrcoef formulation (all tables) {t_ref * 1e3:8.1f} ms, "
                  f"ratio {t_ref / t_step:5.1f}x")


if __name__ == "__main__":
    # the categorical features are constant on their own segments: undefined correlations
    with np.errstate(invalid="ignore", divide="ignore"):
        main()
