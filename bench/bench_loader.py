"""Loading a 1e6-row, 12-column CSV through dataset_loader_from_csv with
[Dropna, EncodeLabels], against the pandas and scikit-learn calls that give the
same parts when made directly.

The direct version is what a user would write knowing the table: read_csv,
dropna, one LabelEncoder per categorical column (fit and transform on the
string form), train_test_split twice, then the columns and rows of each part.
The loader does that plus its own work: column typing, the encoder's frame
assembly, taking out the protected and label columns, the read-only dataset
with its checksums. Both run alternately in one process; the best of each is
compared.
"""
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelEncoder

from vorn_core import BiasParams, Dropna, EncodeLabels, dataset_loader_from_csv

ROWS = 1_000_000
ROUNDS = 5
GOAL = 1.15


def write_table(path, rows=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    income = rng.normal(3000.0, 800.0, rows)
    income[rng.random(rows) < 0.002] = np.nan
    city = rng.choice(["north", "south", "east", "west", "centre"], rows).astype(object)
    city[rng.random(rows) < 0.002] = None
    frame = pd.DataFrame({
        "age": rng.integers(18, 90, rows),
        "sex": rng.choice(["male", "female"], rows),
        "income": income,
        "city": city,
        "job": rng.choice(["a", "b", "c", "d", "e", "f", "g"], rows),
        "duration": rng.integers(1, 72, rows),
        "amount": rng.gamma(2.0, 1500.0, rows).round(2),
        "housing": rng.choice(["own", "rent", "free"], rows),
        "dependents": rng.integers(0, 4, rows),
        "score": rng.random(rows),
        "purpose": rng.choice(["car", "tv", "education", "business", "repairs"], rows),
        "label": rng.choice(["good", "bad"], rows, p=[0.7, 0.3]),
    })
    frame.to_csv(path, index=False)


BIAS = BiasParams(protected="sex", privileged="male", unprivileged="female",
                  positive_outcome_label="good", negative_outcome_label="bad")
# The text columns, and the integer columns with fewer than one distinct value
# per thousand rows (the loader's typing finds the same).
CATEGORICAL = ["age", "sex", "city", "job", "duration", "housing", "dependents", "purpose", "label"]


def through_loader(path):
    loader = dataset_loader_from_csv(path, label="label", bias_params=BIAS,
                                     transforms=[Dropna, EncodeLabels])
    return loader.initial_dataset, loader.test_data


def directly(path):
    frame = pd.read_csv(path).dropna(axis=0)
    codes = {}
    for name in CATEGORICAL:
        text = frame[name].astype(str)
        encoder = LabelEncoder()
        encoder.fit(text)
        codes[name] = encoder.transform(text)
    frame = frame.assign(**codes)
    data = frame.to_numpy()
    names = list(frame.columns)
    p, l = names.index("sex"), names.index("label")
    features = np.delete(data, [p, l], axis=1)
    rest, test = train_test_split(np.arange(len(data)), test_size=0.2, random_state=2)
    train, valid = train_test_split(rest, test_size=0.2 / 0.8, random_state=2)
    return [(features[rows], data[rows, l], data[rows, p]) for rows in (train, valid, test)]


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "table.csv")
        write_table(path)
        loader_times, direct_times = [], []
        for _ in range(ROUNDS):
            for fn, times in ((through_loader, loader_times), (directly, direct_times)):
                start = time.perf_counter()
                fn(path)
                times.append(time.perf_counter() - start)
        dataset, test = through_loader(path)
        parts = directly(path)
        np.testing.assert_array_equal(dataset.x_train, parts[0][0])
        np.testing.assert_array_equal(test[1], parts[2][1])
    loader_best, direct_best = min(loader_times), min(direct_times)
    ratio = loader_best / direct_best
    print(f"rows {ROWS}, columns 12, best of {ROUNDS}")
    print(f"dataset_loader_from_csv [Dropna, EncodeLabels]: {loader_best:.3f} s")
    print(f"pandas + scikit-learn directly:                  {direct_best:.3f} s")
    print(f"ratio {ratio:.3f} (goal at most {GOAL:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
