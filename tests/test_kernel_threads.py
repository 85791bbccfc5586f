"""The kernels spread large inputs over native threads (as many as OMP_NUM_THREADS
says, read at each call): every value the road stores is the same on one thread
as on several, down to the bit. The table is large enough for every threaded
kernel to split its work: binning, the protected statistics, the segments' row
gathering and the repair's joined rows."""
import importlib.util
import pathlib

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

import synthetic
from vorn_core import Dataset, Model, dataset_loader_from_pandas

# scikit-learn 1.3 warns that k-means' default n_init will change
pytestmark = pytest.mark.filterwarnings("ignore:The default value of `n_init`:FutureWarning")

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "typical_road.py"


def tree():
    return Model(model_architecture=DecisionTreeClassifier(max_depth=4, random_state=4))


def run_road(threads):
    spec = importlib.util.spec_from_file_location("typical_road", EXAMPLE)
    road = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(road)
    table, bias_params = synthetic.make_table(n=70_000, seed=5, bias_level=("cat_1", 2))
    loader = dataset_loader_from_pandas(table, label=synthetic.LABEL, bias_params=bias_params,
                                        cat_col=synthetic.cat_cols(table), cont_col=synthetic.cont_cols(table))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("OMP_NUM_THREADS", threads)
        return road.run_road(loader, group_def=["cluster_level", "feature_level"], group_threshold=1000,
                             make_model=tree, make_identify_model=tree)


@pytest.fixture(scope="module")
def one_thread():
    return run_road("1")


def assert_same(a, b, where):
    if isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape, where
        np.testing.assert_array_equal(a, b, err_msg=where)
    elif isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b, check_exact=True, obj=where)
    elif isinstance(a, Dataset):
        for part in ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"):
            assert_same(getattr(a, part), getattr(b, part), f"{where}.{part}")
    elif isinstance(a, dict):
        assert list(a) == list(b), where
        for key in a:
            assert_same(a[key], b[key], f"{where}[{key!r}]")
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{i}]")
    elif isinstance(a, (float, np.floating)):
        assert a == b or (a != a and b != b), where
    elif isinstance(a, (str, int, bool, np.integer, np.bool_, type(None))):
        assert a == b, where


# "3,1": OpenMP's nested form, whose first entry counts
@pytest.mark.parametrize("threads", ["8", "3,1"])
def test_stored_results_do_not_depend_on_the_thread_count(one_thread, threads):
    one, many = one_thread, run_road(threads)
    compared = 0
    for name, p, q in zip(one._fields, one[:5], many[:5]):
        store_p, store_q = p.store._db, q.store._db
        assert list(store_p) == list(store_q), name
        for key in store_p:
            assert_same(store_p[key], store_q[key], f"{name}.store.{key}")
            compared += 1
    assert compared > 30
    assert one.identify.store.segment_data and one.repair.store.repaired_datasets
