"""ProfilerStep: the profile tables against a plain numpy/pandas/scipy
formulation, the index rules, the volume filter, ranks and entropy failures."""
import os
import pickle
import subprocess
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import entropy

import synthetic
from vorn_core.dataset import Dataset
from vorn_core.pipelines import ProfilerStep
from vorn_core.store import Store

COLUMNS = ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic", "feature_segment_index",
           "feature_index_ranking", "comparison_with_average", "group_volume"]
# scipy and numpy warn about the negative and zero shares of the entropies, as they would without the kernel
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

VISIBLE = ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
           "comparison_with_average", "group_volume"]


def reference(x, names, masks, bias, metric=np.mean, index_threshold=20, lf_threshold=0.2, group_threshold=1000):
    """The profile as numpy, scipy and pandas compute it, row by row (the
    divisor of the index is |overall value|; a NaN statistic gives a NaN index,
    and a segment labelled NaN is grouped like the others)."""
    rows, ent_failed, ratio_failed = [], [], []
    for label, mask in masks.items():
        seg = x[mask]
        for i, name in enumerate(names):
            s_col, a_col = seg[:, i], x[:, i]
            try:
                e = entropy(s_col)
            except Exception:
                ent_failed.append((label, name))
                ratio_failed.append((label, name))
            else:
                try:
                    e / entropy(a_col)
                except Exception:
                    ratio_failed.append((label, name))
            s, a = metric(s_col), metric(a_col)
            if np.isnan(s) or np.isnan(a):
                index = np.nan
            else:
                index = int(100 * (1 + (s - a) / (0.1 if a == 0 else abs(a))))
            cmp = ("above_average" if index > 100 + index_threshold
                   else "below_average" if index < 100 - index_threshold else "within_avg_interval")
            rows.append((label, name, a, s, index, np.absolute(index - 100), cmp, len(seg)))
    df = pd.DataFrame(rows, columns=COLUMNS)
    df["rank_index"] = df.groupby(["segment"], dropna=False)["feature_index_ranking"].rank(ascending=False)
    b = pd.DataFrame.from_dict(bias, orient="index")
    b["segment"] = b.index
    df = df.merge(b, how="outer", left_on=["segment"], right_on=["segment"]).rename(columns={0: "equal_opp_diff"})
    df["limited_features_issue"] = np.where(df.equal_opp_diff > lf_threshold, "limited_features_issue", "no_issue")
    clean = df.sort_values(["segment", "rank_index"], ascending=False)
    clean = clean.loc[clean.group_volume >= group_threshold]
    top = clean.sort_values(["segment", "rank_index"], ascending=True).groupby("segment", dropna=False).head(5)
    return clean, top, ent_failed, ratio_failed


def dataset_of(x, names):
    x = np.asarray(x)
    n = len(x)
    return Dataset(x_train=x, y_train=np.zeros(n, int), protected_train=np.zeros(n, int), x_valid=x[:1],
                   y_valid=np.zeros(1, int), protected_valid=np.zeros(1, int),
                   col={"features_col": np.array(names), "cat_col": [], "cont_col": None}, history=[], name="p")


def run(x, names, masks, bias, step=None, store=None):
    store = store or Store()
    store.dataset = dataset_of(x, names)
    store.segment_labels = masks
    store.segment_bias_metrics = bias
    pipeline = types.SimpleNamespace(store=store)
    (step or ProfilerStep(group_threshold=50)).execute(None, pipeline)
    return store


def assert_matches(store, x, names, masks, bias, **params):
    clean, top, ent_failed, ratio_failed = reference(x, names, masks, bias, **params)
    pd.testing.assert_frame_equal(store.profiler_dataframe_clean, clean, check_exact=True)
    pd.testing.assert_frame_equal(store.profiler_dataframe_top5, top[VISIBLE], check_exact=True)
    assert store.profiler_json == clean.to_json(orient="split")
    assert store.profiler_json_top5 == top.to_json(orient="split")
    for field, expected in [("entropy_segment_failed", ent_failed), ("relative_entropy_segment_failed", ratio_failed)]:
        if expected:
            assert getattr(store, field) == expected
        else:
            with pytest.raises(AttributeError):
                getattr(store, field)


def synthetic_segments(n=3000, seed=0):
    frame, _ = synthetic.make_table(n, seed=seed, n_categorical=2, n_levels=3, n_continuous=4)
    names = [c for c in frame.columns if c not in (synthetic.LABEL, synthetic.PROTECTED)]
    x = frame[names].to_numpy(dtype=float)
    clusters = np.random.default_rng(seed).integers(0, 4, n).astype(np.int32)
    masks = {np.int32(k): clusters == k for k in range(4)}
    for j in range(2):
        for level in range(3):
            masks[f"{level}__cat_{j}"] = x[:, j] == level
    bias = {label: v for label, v in zip(masks, np.linspace(-0.3, 0.5, len(masks)))}
    bias["2__cat_0"] = np.nan
    bias["extra"] = 0.9  # a bias value without profile rows
    return x, names, masks, bias


@pytest.mark.parametrize("dtype", [float, np.int64, np.int32, np.uint8, np.float32, object])
def test_matches_the_numpy_formulation_for_every_dtype(dtype):
    x, names, masks, bias = synthetic_segments()
    if dtype in (np.int64, np.int32, np.uint8):
        x = np.abs(np.round(x * 3)).astype(dtype)
    else:
        x = x.astype(dtype)
    assert_matches(run(x, names, masks, bias), x, names, masks, bias, group_threshold=50)


@pytest.fixture(params=[None, 16384], ids=["default-buffer", "larger-buffer"])
def numpy_buffer(request):
    """numpy before 2.3 sums in blocks of its buffer size: a changed size must be followed."""
    if request.param is None:
        yield
        return
    old = np.getbufsize()
    np.setbufsize(request.param)
    yield
    np.setbufsize(old)


# row-major float64 (read in place), column-major, and integers (summed exactly)
@pytest.mark.parametrize("layout", ["C", "F", "int64"])
def test_means_equal_numpy_bit_for_bit_over_many_sizes(numpy_buffer, layout):
    rng = np.random.default_rng(11)
    n = 100_003
    x = np.column_stack([rng.normal(3.0, 1e3, n), rng.exponential(1e-3, n) * 1e8, rng.normal(0, 1, n)])
    x[:, 2] = np.round(x[:, 2], 1)  # many exact ties of the index
    if layout == "int64":
        x = np.round(x).astype(np.int64)
    x = np.asfortranarray(x) if layout == "F" else x
    masks = {k: np.arange(n) % 997 < k for k in (1, 7, 8, 9, 127, 128, 129, 300, 996)}
    masks["most"] = rng.random(n) < 0.9
    # sparse segments: their leaves of the sum run across the row chunks the work is cut into
    masks["sparse"] = np.arange(n) % 4999 == 17
    masks["spread"] = np.arange(n) % 97 == 3
    bias = {k: 0.1 for k in masks}
    names = ["a", "b", "c"]
    store = run(x, names, masks, bias, step=ProfilerStep(group_threshold=0))
    clean = store.profiler_dataframe_clean
    for label, mask in masks.items():
        for i, name in enumerate(names):
            row = clean[(clean.segment == label) & (clean.feature_name == name)].iloc[0]
            assert row.feature_segment_statistic == np.mean(x[mask][:, i])
            assert row.feature_all_statistic == np.mean(x[:, i])
    assert_matches(store, x, names, masks, bias, group_threshold=0)


def test_other_metrics_masks_and_layouts_go_through_numpy():
    x, names, masks, bias = synthetic_segments(600)
    masks = {k: list(v) if isinstance(k, str) else v for k, v in masks.items()}  # some masks as lists
    fortran = np.asfortranarray(x)
    step = ProfilerStep(descriptive_metric=np.median, index_threshold=5, limited_features_threshold=0.0,
                        group_threshold=100)
    store = run(fortran, names, masks, bias, step=step)
    assert_matches(store, fortran, names, masks, bias, metric=np.median, index_threshold=5, lf_threshold=0.0,
                   group_threshold=100)


def first(values):
    return float(values[0])


@pytest.mark.parametrize("s, a, threshold, index, ranking, comparison", [
    (1.15, 1.0, 20, 114, 14, "within_avg_interval"),  # 114.99999999999999 truncated
    (-0.105, 1.0, 20, -10, 110, "below_average"),     # toward zero
    (0.5, 0.0, 20, 600, 500, "above_average"),        # divisor 0.1
    (0.0, 0.0, 20, 100, 0, "within_avg_interval"),
    (1.5, 1.0, 50, 150, 50, "within_avg_interval"),
    (1.5, 1.0, 49, 150, 50, "above_average"),
    (0.5, 1.0, 50, 50, 50, "within_avg_interval"),
    (0.5, 1.0, 49, 50, 50, "below_average"),
    (-1.0, -2.0, 20, 150, 50, "above_average"),        # above a negative overall value is above
    (-3.0, -2.0, 20, 50, 50, "below_average"),
])
def test_index_rules(s, a, threshold, index, ranking, comparison):
    x = np.array([[a], [s], [7.0]])
    masks = {"seg": np.array([False, True, True])}
    for metric, name in [(first, "plain"), (lambda v: np.float64(v[0]), "numpy")]:
        step = ProfilerStep(descriptive_metric=metric, index_threshold=threshold, group_threshold=0)
        row = run(x, ["f"], masks, {"seg": 0.0}, step=step).profiler_dataframe_clean.iloc[0]
        assert (row.feature_segment_index, row.feature_index_ranking, row.comparison_with_average) == (
            index, ranking, comparison), name


def test_volume_filter_ranks_top5_and_flags():
    rng = np.random.default_rng(2)
    n = 400
    x = rng.normal(10, 2, (n, 7))
    x[:, 5] = x[:, 6]  # two features at one distance from 100: an averaged rank
    masks = {0: np.arange(n) < 120, 1: np.arange(n) >= 281, "2__k": np.arange(n) < 119}
    bias = {0: 0.2, 1: 0.25, "2__k": -0.5}
    store = run(x, list("abcdefg"), masks, bias, step=ProfilerStep(group_threshold=119))
    clean, top5 = store.profiler_dataframe_clean, store.profiler_dataframe_top5
    assert list(clean.columns) == COLUMNS + ["rank_index", "equal_opp_diff", "limited_features_issue"]
    assert list(top5.columns) == VISIBLE
    assert list(dict.fromkeys(clean.segment)) == ["2__k", 1, 0]  # numbers before texts, descending
    assert set(clean.group_volume) == {120, 119}  # segment 1 has 119 rows too: 400 - 281
    assert (clean.groupby("segment").rank_index.apply(lambda r: r.is_monotonic_decreasing)).all()
    ranks = clean[clean.segment == 0].set_index("feature_name").rank_index
    assert ranks["f"] == ranks["g"] and (clean.rank_index % 1 != 0).any()
    assert top5.groupby("segment").size().to_dict() == {0: 5, 1: 5, "2__k": 5}
    assert list(dict.fromkeys(top5.segment)) == [0, 1, "2__k"]
    flags = clean.drop_duplicates("segment").set_index("segment").limited_features_issue.to_dict()
    assert flags == {0: "no_issue", 1: "limited_features_issue", "2__k": "no_issue"}
    assert_matches(store, x, list("abcdefg"), masks, bias, group_threshold=119)

    empty = run(x, list("abcdefg"), masks, bias, step=ProfilerStep(group_threshold=10_000))
    assert empty.profiler_dataframe_clean.empty and list(empty.profiler_dataframe_top5.columns) == VISIBLE
    assert '"columns":["segment","feature_name"' in empty.profiler_json


def test_infinite_feature_fails_after_the_thresholds():
    x = np.array([[1.0, np.inf], [2.0, 3.0], [3.0, 4.0]])
    store = Store()
    store.thresholds = []
    step = ProfilerStep(group_threshold=0)
    with pytest.raises(ValueError, match="NaN"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run(x, ["a", "b"], {"s": np.array([True, True, False])}, {"s": 0.1}, step=step, store=store)
    assert store.thresholds == [("ProfilerStep", "descriptive_metric", np.mean), ("ProfilerStep", "index_threshold", 20),
                                ("ProfilerStep", "limited_features_threshold", 0.2),
                                ("ProfilerStep", "group_threshold", 0)]
    with pytest.raises(AttributeError):
        store.profiler_dataframe_clean


@pytest.mark.parametrize("metric", [np.mean, np.median])
@pytest.mark.parametrize("cluster", ["nan", np.nan], ids=["labelling step's", "caller's NaN"])
def test_missing_values_give_no_index(metric, cluster):
    # A feature holding NaN has a NaN statistic over all rows: its rows get a NaN index and
    # ranking, "within_avg_interval" by the comparison rules, and rank after the others. The
    # missing cluster and level are segments like the others, and so is a caller's segment
    # labelled NaN.
    x, names, masks, bias = synthetic_segments(600)
    rng = np.random.default_rng(1)
    holes = rng.random(len(x)) < 0.1
    x[holes, 1] = np.nan
    masks["nan__cat_1"] = holes
    masks[cluster] = rng.random(len(x)) < 0.2
    bias.update({"nan__cat_1": 0.3, cluster: 0.1})
    store = run(x, names, masks, bias, step=ProfilerStep(descriptive_metric=metric, group_threshold=0))
    assert_matches(store, x, names, masks, bias, metric=metric, group_threshold=0)
    clean, top5 = store.profiler_dataframe_clean, store.profiler_dataframe_top5
    missing = clean[clean.feature_name == "cat_1"]
    assert missing.feature_all_statistic.isna().all() and missing.feature_segment_index.isna().all()
    assert missing.feature_index_ranking.isna().all() and missing.rank_index.isna().all()
    assert set(missing.comparison_with_average) == {"within_avg_interval"}
    others = clean[clean.feature_name != "cat_1"]
    assert others.feature_segment_index.notna().all() and others.rank_index.notna().all()
    assert top5.segment.isin([cluster]).sum() == 5 and (top5.segment == "nan__cat_1").sum() == 5


@pytest.mark.parametrize("setting", ["warnings are errors", "numpy raises", "defaults"])
def test_entropy_failures_as_scipy_meets_them(setting):
    # a segment of zeros and a column of zeros: scipy divides 0 by 0, which warns
    # or raises as numpy and the warning filters say
    x = np.array([[0.0, 1.0, 0.0], [-0.0, 2.0, 0.0], [5.0, 3.0, -0.0], [4.0, 1.0, 0.0], [0.0, -2.0, 0.0]])
    masks = {"zeros": np.array([True, True, False, False, True]), "rest": np.array([False, False, True, True, True])}
    bias = {"zeros": 0.1, "rest": 0.1}
    names = ["a", "b", "c"]
    with warnings.catch_warnings(), np.errstate(invalid="raise" if setting == "numpy raises" else "warn"):
        if setting == "warnings are errors":
            warnings.simplefilter("error", RuntimeWarning)
        store = run(x, names, masks, bias, step=ProfilerStep(group_threshold=0))
        assert_matches(store, x, names, masks, bias, group_threshold=0)


def test_entropy_failures_and_their_stale_lists():
    x = np.array([[1.0, "p"], [2.0, "q"], [5.0, "r"], [4.0, "s"]], dtype=object)
    masks = {"low": np.array([True, True, False, False]), "high": np.array([False, False, True, True])}
    step = ProfilerStep(descriptive_metric=first_len, group_threshold=0)
    store = run(x, ["a", "b"], masks, {"low": 0.1, "high": 0.1}, step=step)
    pairs = [("low", "a"), ("low", "b"), ("high", "a"), ("high", "b")]  # scipy has no object loop
    assert store.entropy_segment_failed == pairs and store.relative_entropy_segment_failed == pairs
    run(x[:, :1].astype(float), ["a"], masks, {"low": 0.1, "high": 0.1}, step=step, store=store)
    for field in ("entropy_segment_failed", "relative_entropy_segment_failed"):
        with pytest.raises(AttributeError):
            getattr(store, field)
    assert len(store.thresholds) == 8


def first_len(values):
    return float(len(str(values[0])))


def labelled_segments(kind, n=900, seed=5):
    """Five features (two of them equal, so ranks tie) and segments labelled as `kind`."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, 3, n), rng.normal(10, 2, n), rng.exponential(3, n), rng.normal(0, 1, n),
                         np.zeros(n)]).astype(float)
    x[:, 4] = x[:, 3]
    clusters = rng.integers(0, 4, n)
    make = {"numpy ints": np.int32, "python ints": int, "floats": np.float64}
    masks = {}
    if kind in ("numpy ints", "python ints", "floats", "mixed"):
        masks.update({make.get(kind, np.int32)(k): clusters == k for k in (2, 0, 3, 1)})
    if kind in ("texts", "numpy texts", "mixed"):
        text = np.str_ if kind == "numpy texts" else str
        masks.update({text(f"{level}__cat_0"): x[:, 0] == level for level in (1, 0, 2)})
    return x, ["cat_0", "a", "b", "c", "d"], masks


def bias_for(masks, form):
    labels = list(masks)
    bias = {label: v for label, v in zip(labels, np.linspace(-0.3, 0.5, len(labels)))}
    if form == "missing and NaN":
        del bias[labels[0]], bias[labels[-1]]
        bias[labels[1]] = np.nan
    elif form == "python floats":
        bias = {k: float(v) for k, v in reversed(bias.items())}
    elif form == "extra key":
        bias["not a segment"] = 0.9
    elif form == "integers":
        bias = {k: int(i) for i, k in enumerate(bias)}
    return bias


# (labels, bias values, ProfilerStep arguments): how pandas ranks, merges, sorts and flags each form
@pytest.mark.parametrize("kind, form, params", [
    ("numpy ints", "numpy floats", {}),
    ("python ints", "missing and NaN", {"group_threshold": 230}),
    ("texts", "python floats", {"group_threshold": 280.5, "limited_features_threshold": 0}),
    ("numpy texts", "missing and NaN", {"index_threshold": np.int64(5)}),
    ("mixed", "numpy floats", {"group_threshold": 230, "limited_features_threshold": np.float64(0.1)}),
    ("mixed", "missing and NaN", {"index_threshold": 2.5}),
    ("mixed", "extra key", {}),
    ("mixed", "integers", {}),
    ("floats", "numpy floats", {}),
    ("mixed", "numpy floats", {"group_threshold": 10 ** 6}),
])
def test_tables_for_label_and_bias_forms(kind, form, params):
    x, names, masks = labelled_segments(kind)
    bias = bias_for(masks, form)
    step = ProfilerStep(**{"group_threshold": 0, **params})
    store = run(x, names, masks, bias, step=step)
    renamed = {"index_threshold": "index_threshold", "limited_features_threshold": "lf_threshold",
               "group_threshold": "group_threshold"}
    assert_matches(store, x, names, masks, bias, **{renamed[k]: v for k, v in {"group_threshold": 0, **params}.items()})


def test_empty_bias_dict_fails_in_the_merged_frame():
    # pandas' frame of an empty dict has no column 0, so none is renamed "equal_opp_diff"
    x, names, masks = labelled_segments("mixed")
    store = Store()
    with pytest.raises(KeyError, match="equal_opp_diff"):
        run(x, names, masks, {}, step=ProfilerStep(group_threshold=0), store=store)
    with pytest.raises(AttributeError):
        store.profiler_dataframe_clean


THREADS_RUN = r'''
import os, pickle, sys, types, warnings
import numpy as np
from vorn_core.pipelines import ProfilerStep
from vorn_core.store import Store

warnings.simplefilter("error", RuntimeWarning)  # entropy failures to list


def tables(x, masks):
    store = Store()
    names = np.array([f"f{i}" for i in range(x.shape[1])])
    store.dataset = types.SimpleNamespace(x_train=x, get_dataset_column_names=lambda: names)
    store.segment_labels = masks
    store.segment_bias_metrics = {label: 0.1 * i for i, label in enumerate(masks)}
    ProfilerStep(group_threshold=0).execute(None, types.SimpleNamespace(store=store))
    return [store.profiler_dataframe_clean, store.profiler_dataframe_top5, store.profiler_json,
            store.profiler_json_top5, getattr(store, "entropy_segment_failed", None),
            store.relative_entropy_segment_failed]


rng = np.random.default_rng(3)
n = 150_000
x = np.column_stack([rng.normal(0, 1, n), rng.exponential(2, n), rng.integers(0, 5, n), rng.normal(50, 9, n),
                     rng.normal(0, 1e-3, n), np.zeros(n), rng.integers(-3, 4, n), rng.random(n)])
clusters = rng.integers(0, 7, n)
masks = {k: clusters == k for k in range(7)}
masks.update({f"{v}__f2": x[:, 2] == v for v in range(5)})
masks["sparse"] = np.arange(n) % 7001 == 5
results = [tables(np.ascontiguousarray(x), masks), tables(np.asfortranarray(x), masks),
           tables(x.astype(np.int32), masks)]
if os.fork() == 0:
    # a child of a process whose kernels ran on threads runs them again
    again = tables(np.ascontiguousarray(x), masks)
    os._exit(0 if again[2:4] == results[0][2:4] else 3)
assert os.waitstatus_to_exitcode(os.wait()[1]) == 0
sys.stdout.buffer.write(pickle.dumps(results))
'''


def test_tables_do_not_depend_on_the_thread_count():
    # each run cuts the rows into other chunks for its threads ("2,1": OpenMP's nested form)
    runs = []
    for threads in ("1", "4", "2,1"):
        env = {**os.environ, "OMP_NUM_THREADS": threads}
        done = subprocess.run([sys.executable, "-c", THREADS_RUN], capture_output=True, env=env, timeout=600)
        assert done.returncode == 0, done.stderr.decode()
        runs.append(pickle.loads(done.stdout))
    for run_ in runs[1:]:
        for got, expected in zip(run_, runs[0]):
            for a, b in zip(got, expected):
                if isinstance(a, pd.DataFrame):
                    pd.testing.assert_frame_equal(a, b, check_exact=True)
                else:
                    assert a == b


def test_texts_with_json_punctuation():
    # labels and names holding brackets, commas, quotes, backslashes and non-ASCII letters
    x, _, masks = labelled_segments("texts")
    names = ["a[1]", 'b,"c"', "d\\e]", "é,[", "f"]
    masks = {f'{k}, "[x]\\' if i % 2 else f"é]{k}": m for i, (k, m) in enumerate(masks.items())}
    bias = bias_for(masks, "python floats")
    store = run(x, names, masks, bias, step=ProfilerStep(group_threshold=0))
    assert_matches(store, x, names, masks, bias, group_threshold=0)
