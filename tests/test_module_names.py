"""Function bodies read their module's names when they run, as a def reads its
globals: patching a module name takes effect, and reloading or dropping a
module leaves earlier functions working."""
import numpy as np
import pytest

import vorn_core.dataset
import vorn_core.dataset_loader
import vorn_core.utils
from vorn_core import Dataset, dataset_loader_from_pandas


def _wide_dataset():
    x = np.arange(12.0).reshape(3, 4)
    col = {"features_col": np.array(["a", "b", "c", "d"]), "cat_col": ["a"], "cont_col": ["b", "c", "d"]}
    return Dataset(x_train=x, y_train=np.zeros(3), protected_train=np.zeros(3), x_valid=x.copy(),
                   y_valid=np.zeros(3), protected_valid=np.zeros(3), col=col)


def test_max_features_is_read_at_call_time(monkeypatch, capsys):
    monkeypatch.setattr(vorn_core.dataset, "MAX_FEATURES", 2)
    ds = _wide_dataset()
    assert ds.x_train.shape == (3, 2)
    assert list(ds.col["features_col"]) == ["a", "b"] and ds.col["cont_col"] == ["b"]
    assert "more than 15 features" in capsys.readouterr().out


def test_utils_train_test_split_is_read_at_call_time(monkeypatch):
    calls = []

    def fake(positions, test_size, random_state):
        calls.append(test_size)
        positions = list(positions)
        k = max(1, int(round(len(positions) * test_size)))
        return positions[k:], positions[:k]

    monkeypatch.setattr(vorn_core.utils, "train_test_split", fake)
    train, valid, test = vorn_core.utils.split_dataset(range(10), [0.6, 0.2, 0.2], 2)
    assert len(calls) == 2
    assert sorted(train + valid + test) == list(range(10))
    assert test == (0, 1)


def test_loader_reads_its_helpers_and_dataset_class_at_call_time(monkeypatch, small_df, small_bias):
    seen = {}

    def split(data, splits, seed):
        seen["split"] = (len(data), list(splits), seed)
        return [0, 1, 2, 3, 4, 5], [6, 7], [8, 9]

    def typing(data, names):
        seen["typing"] = True
        return np.array(["city", "sex", "label"]), np.array(["age", "income"])

    class MyDataset(Dataset):
        pass

    monkeypatch.setattr(vorn_core.dataset_loader, "split_dataset", split)
    monkeypatch.setattr(vorn_core.dataset_loader, "guess_cont_cat_col", typing)
    monkeypatch.setattr(vorn_core.dataset_loader, "Dataset", MyDataset)
    loader = dataset_loader_from_pandas(small_df, label="label", bias_params=small_bias)
    assert seen == {"split": (10, [0.6, 0.2, 0.2], 2), "typing": True}
    ds = loader.get_initial_dataset()
    assert type(ds) is MyDataset
    assert len(ds.y_train) == 6 and len(ds.y_valid) == 2 and len(loader.get_test_data()[1]) == 2


def test_functions_keep_their_module_after_it_leaves_sys_modules(fresh_python):
    code = (
        "import sys\n"
        "from vorn_core.db.events import register_handler, handle_event, Events\n"
        "import vorn_core.db.events as old\n"
        "del sys.modules['vorn_core.db.events']\n"
        "seen = []\n"
        "register_handler('test-event', seen.append)\n"
        "handle_event('test-event', 1)\n"
        "assert seen == [1], seen\n"
        "assert seen.append in old.EVENT_HANDLERS['test-event']\n"
        "import vorn_core.db.events as new\n"
        "assert new is not old and not new.EVENT_HANDLERS\n"
        "print('ok')\n"
    )
    assert fresh_python(code).strip().endswith("ok")


def test_reloaded_modules_keep_working(fresh_python):
    code = (
        "import importlib, logging\n"
        "logging.disable(logging.CRITICAL)\n"
        "import vorn_core\n"
        # nothing stored: the record classes keep the PipelineState class they
        # were built with, as they would after reloading a Python module
        "vorn_core.db.events.EVENT_HANDLERS.clear()\n"
        "import vorn_core.pipeline, vorn_core.store, vorn_core.pipelines.data_pipeline as dp\n"
        "from vorn_core import DataPipeline, BiasParams\n"
        "from tests_helpers import dataset\n"
        "for name in ['vorn_core.store', 'vorn_core.pipeline', 'vorn_core.pipelines.steps',\n"
        "             'vorn_core.pipelines.data_pipeline']:\n"
        "    importlib.reload(importlib.import_module(name))\n"
        "bias = BiasParams('sex', 1, 0, 1, 0)\n"
        "for cls in (DataPipeline, dp.DataPipeline):\n"
        "    p = cls(dataset=dataset(), bias_params=bias)\n"
        "    assert isinstance(p.store, vorn_core.store.Store), type(p.store)\n"
        "print('ok')\n"
    )
    assert fresh_python(code.replace("from tests_helpers import dataset\n", _DATASET_CODE)).strip().endswith("ok")


_DATASET_CODE = (
    "import numpy as np\n"
    "def dataset():\n"
    "    x = np.arange(20.0).reshape(10, 2)\n"
    "    y = np.array([0, 1] * 5)\n"
    "    col = {'features_col': np.array(['a', 'b']), 'cat_col': [], 'cont_col': ['a', 'b']}\n"
    "    return vorn_core.Dataset(x_train=x, y_train=y, protected_train=y.copy(), x_valid=x.copy(),\n"
    "                             y_valid=y.copy(), protected_valid=y.copy(), col=col)\n"
)


def test_pipeline_reads_store_and_state_at_call_time(monkeypatch):
    import vorn_core.pipeline
    from vorn_core import Pipeline, Store

    class MyStore(Store):
        pass

    monkeypatch.setattr(vorn_core.pipeline, "Store", MyStore)
    p = Pipeline("x", steps=[])
    assert type(p.store) is MyStore
    assert type(Pipeline("y", steps=[], inherit_store=p.store).store) is MyStore


def test_encode_labels_reads_label_encoder_at_call_time(monkeypatch, small_df):
    import vorn_core.transforms
    from sklearn.preprocessing import LabelEncoder

    made = []

    class Recording(LabelEncoder):
        def __init__(self):
            made.append(self)
            super().__init__()

    monkeypatch.setattr(vorn_core.transforms, "LabelEncoder", Recording)
    _, encoder = vorn_core.EncodeLabels.encode(small_df, cont_col=["age", "income"], cat_col=["city", "sex", "label"])
    assert len(made) == 3 and all(type(e) is Recording for e in encoder.values())
