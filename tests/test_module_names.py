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
