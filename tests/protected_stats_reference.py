"""The protected-group statistics written out with numpy and pandas one segment
and one feature at a time: the formulation the step's tables must equal. Shared
by the tests and the benchmark. A segment labelled NaN (a caller's own) is
grouped like any other."""
import warnings

import numpy as np
import pandas as pd


def _sample_issues(vpp, vpn, vup, vun, step):
    volume_priv = vpn + vpp
    volume_unpriv = vun + vup
    if 0 in (vpp, vpn, vup, vun):
        return "missing_sample", "missing_sample", "missing_sample"
    if 100 * (1 + (volume_unpriv - volume_priv) / (volume_unpriv + volume_priv)) < step.sampling_threshold:
        issue2 = "low_unpriv_sample"
    elif 100 * (1 + (volume_priv - volume_unpriv) / (volume_unpriv + volume_priv)) < step.sampling_threshold:
        issue2 = "low_priv_sample"
    else:
        issue2 = "no_issue"
    unpriv_share = vup / volume_unpriv
    priv_share = vpp / volume_priv
    if unpriv_share - priv_share > step.skew_threshold:
        issue3 = "skewed_priv_sample"
    elif priv_share - unpriv_share > step.skew_threshold:
        issue3 = "skewed_unpriv_sample"
    else:
        issue3 = "no_issue"
    return "no_issue", issue2, issue3


def reference_tables(store, step):
    """The step's tables for `store` as a dict of field name to value, plus
    "sampling_dataframe" (the unfiltered table with its group_volume_issue)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _tables(store, step)


def _tables(store, step):
    ds, bp = store.dataset, store.bias_params
    x, y, prot = ds.x_train, ds.y_train, ds.protected_train
    names = ds.get_dataset_column_names()
    out = {}

    sampling_data = []
    for label in store.segment_labels:
        m = store.segment_labels[label]
        vols = [
            x[(y == outcome) & (prot == group) & m].shape[0]
            for group in (bp.privileged, bp.unprivileged)
            for outcome in (bp.positive_outcome_label, bp.negative_outcome_label)
        ]
        sampling_data.append((label, *vols, *_sample_issues(*vols, step), x[m].shape[0]))
    sampling = pd.DataFrame(sampling_data, columns=[
        "segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
        "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"])
    out["sampling_dataframe_clean"] = sampling.loc[sampling["group_volume"] >= step.group_threshold]

    proxy_data = []
    for label in store.segment_labels:
        m = store.segment_labels[label]
        for i in range(len(names)):
            corr = np.corrcoef(x[m][:, i], prot[m])[0][1]
            issue = "proxy_issue" if np.absolute(corr) > step.proxy_threshold else "no_issue"
            proxy_data.append((label, names[i], corr, issue, x[m].shape[0]))
    proxy = pd.DataFrame(proxy_data, columns=["segment", "feature_name", "correlation", "proxy_issue", "group_volume"])
    proxy["rank_proxy"] = proxy.groupby(["segment"], dropna=False)["correlation"].rank(ascending=False)
    proxy = proxy.sort_values(["segment", "rank_proxy"], ascending=True)
    out["proxy_dataframe_clean"] = proxy.loc[proxy["group_volume"] >= step.group_threshold]

    correlation_data = []
    for label in store.segment_labels:
        m = store.segment_labels[label]
        mask_priv = (prot == bp.privileged) & m
        mask_unpriv = (prot == bp.unprivileged) & m
        for i in range(len(names)):
            corr_priv = np.absolute(np.corrcoef(x[mask_priv][:, i], y[mask_priv])[0][1])
            corr_unpriv = np.absolute(np.corrcoef(x[mask_unpriv][:, i], y[mask_unpriv])[0][1])
            diff = np.absolute(corr_unpriv - corr_priv)
            issue = "no_issue" if diff < step.correlation_threshold else "correlation_issue"
            correlation_data.append((label, names[i], corr_priv, corr_unpriv, diff, issue, x[m].shape[0]))
    corr = pd.DataFrame(correlation_data, columns=[
        "segment", "feature_name", "corr_privileged", "corr_unprivileged", "correlation_difference",
        "correlation_issue", "group_volume"])
    corr["rank_corr_diff"] = corr.groupby(["segment"], dropna=False)["correlation_difference"].rank(ascending=False)
    corr = corr.sort_values(["segment", "rank_corr_diff"], ascending=False)
    out["corr_dataframe_clean"] = corr.loc[corr["group_volume"] >= step.group_threshold]

    bias = pd.DataFrame.from_dict(store.segment_bias_metrics, orient="index")
    bias["segment"] = bias.index
    bias = bias.rename(columns={0: "equal_opp_diff"})
    bias["limited_features_issue"] = np.where(
        bias["equal_opp_diff"] > step.limited_features_threshold, "limited_features_issue", "no_issue")
    sampling["group_volume_issue"] = np.where(
        sampling["group_volume"] >= step.group_threshold, "no_volume_issue", "low_volume_group")
    corr_lists = corr.groupby(["segment", "correlation_issue"], dropna=False)["feature_name"].apply(list).reset_index(
        name="Features")
    corr_lists = corr_lists.loc[corr_lists["correlation_issue"] != "no_issue"]
    proxy_lists = proxy.groupby(["segment", "proxy_issue"], dropna=False)["feature_name"].apply(list).reset_index(
        name="Features")
    proxy_lists = proxy_lists.loc[proxy_lists["proxy_issue"] != "no_issue"]

    low = sampling[["segment", "sample_issue2"]].rename(columns={"sample_issue2": "issue"})
    low = low.loc[low["issue"] != "no_issue"]
    skew = sampling[["segment", "sample_issue3"]].rename(columns={"sample_issue3": "issue"})
    skew = skew.loc[skew["issue"] == "skewed_unpriv_sample"]
    volume = sampling[["segment", "group_volume_issue"]].rename(columns={"group_volume_issue": "issue"})
    limited = bias[["segment", "limited_features_issue"]].rename(columns={"limited_features_issue": "issue"})
    limited = limited.loc[limited["issue"] != "no_issue"]
    corr_issues = corr_lists[["segment", "correlation_issue", "Features"]].rename(
        columns={"correlation_issue": "issue", "Features": "Features_correlation"})
    corr_issues = corr_issues.loc[corr_issues["issue"] != "no_issue"]
    proxy_issues = proxy_lists[["segment", "proxy_issue", "Features"]].rename(
        columns={"proxy_issue": "issue", "Features": "Features_proxy"})
    proxy_issues = proxy_issues.loc[proxy_issues["issue"] != "no_issue"]

    issues = sampling[["segment"]].merge(low, how="outer", left_on=["segment"], right_on=["segment"])
    for frame in (skew, volume, limited, corr_issues, proxy_issues):
        issues = issues.merge(frame, how="outer", left_on=["segment", "issue"], right_on=["segment", "issue"])
    issues["features"] = np.where(issues["Features_proxy"].isnull(), issues["Features_correlation"],
                                  issues["Features_proxy"])
    final = issues[["segment", "issue", "features"]].sort_values(["segment", "issue"], ascending=True)
    out["issues_dataframe_final"] = final

    init = final.merge(sampling[["group_volume_issue", "segment", "sample_issue1"]], how="outer",
                       left_on=["segment"], right_on=["segment"])
    clean = init.loc[(init["sample_issue1"] != "missing_sample") & (init["group_volume_issue"] != "low_volume_group")]
    clean2 = clean.explode("features")
    clean2["features"] = np.where(clean2["features"].isnull(), "N/A", clean2["features"])
    clean3 = clean2[["segment", "issue", "features"]].groupby(["issue", "features"])["segment"].apply(
        list).reset_index(name="segments")
    missing = final.loc[(final["issue"] == "missing_sample") | (final["issue"] == "low_volume_group")]
    missing2 = missing.groupby(["issue"])["segment"].apply(list).reset_index(name="segments")
    clean4 = pd.concat([clean3, missing2])
    out["issues_summary"] = clean4.loc[clean4["issue"] != "no_volume_issue"]

    for table, text in [("sampling_dataframe_clean", "sampling_json"), ("proxy_dataframe_clean", "proxy_json"),
                        ("corr_dataframe_clean", "corr_json"), ("issues_dataframe_final", "issues_json"),
                        ("issues_summary", "issues__summary_json")]:
        out[text] = out[table].to_json(orient="split")
    out["sampling_dataframe"] = sampling
    return out
