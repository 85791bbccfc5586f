"""Shared fixtures for the data-layer tests."""
import pathlib

import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from vorn_core.biasparams import BiasParams

# The repository's copy, so that load_sample's copy in the package is compared with it.
GERMAN_CREDIT_CSV = str(pathlib.Path(__file__).resolve().parent.parent
                        / "src" / "vorn_core" / "sample_data" / "german_credit.csv")


@pytest.fixture
def small_df():
    """Ten rows; the protected column sits between features so that column
    removal by position is exercised."""
    return pd.DataFrame(
        {
            "age": [25, 32, 47, 51, 62, 23, 36, 44, 58, 29],
            "city": ["a", "b", "c", "a", "b", "c", "a", "b", "c", "a"],
            "sex": ["m", "f", "m", "f", "m", "f", "m", "f", "m", "f"],
            "income": [1.5, 2.0, 3.25, 0.5, 4.0, 2.5, 1.0, 3.0, 2.75, 1.25],
            "label": ["yes", "no", "yes", "yes", "no", "no", "yes", "no", "yes", "no"],
        }
    )


@pytest.fixture
def small_bias():
    return BiasParams(
        protected="sex",
        privileged="m",
        unprivileged="f",
        positive_outcome_label="yes",
        negative_outcome_label="no",
    )


@pytest.fixture(scope="session")
def _german_df_once():
    return pd.read_csv(GERMAN_CREDIT_CSV)


@pytest.fixture
def german_df(_german_df_once):
    # A fresh copy per test, so a test that checks the caller's frame is left
    # alone cannot be fooled by another test's changes.
    return _german_df_once.copy()


@pytest.fixture
def german_csv_path():
    return GERMAN_CREDIT_CSV


@pytest.fixture
def german_bias():
    return BiasParams(
        protected="sex",
        privileged="male",
        unprivileged="female",
        positive_outcome_label="good",
        negative_outcome_label="bad",
    )


def _reference_split(n, splits, seed):
    """Row positions of the train/valid/test parts, drawn with scikit-learn the
    way the library does: test first, then valid out of the remainder."""
    valid_ratio, test_ratio = splits[1], splits[2]
    if test_ratio == 0:
        train, valid = train_test_split(range(0, n), test_size=valid_ratio, random_state=seed)
        return tuple(train), tuple(valid), ()
    remainder, test = train_test_split(range(0, n), test_size=test_ratio, random_state=seed)
    train, valid = train_test_split(
        remainder, test_size=valid_ratio / (1 - test_ratio), random_state=seed
    )
    return tuple(train), tuple(valid), tuple(test)


@pytest.fixture
def reference_split():
    return _reference_split
