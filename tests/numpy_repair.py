"""The repair's resampling written with numpy alone: the reference the native
code is compared with, shared by the tests and the benchmark (which puts the
tests folder on sys.path)."""
import numpy as np


def resample_group(data, label, protected, pos, neg, priv, unpriv, ratio, seed):
    """resample_group written with numpy alone."""
    masks = [(protected == unpriv) & (label == pos), (protected == priv) & (label == pos),
             (protected == unpriv) & (label == neg), (protected == priv) & (label == neg)]
    counts = [int(np.count_nonzero(m)) for m in masks]
    targets = [int(min(counts[a], counts[b]) * (1 - ratio) + max(counts[a], counts[b]) * ratio)
               for a, b in ((0, 1), (2, 3))]
    rng = np.random.default_rng(seed=seed)
    idx = [m.nonzero()[0] for m in masks]
    for target, (a, b) in zip(targets, ((0, 1), (2, 3))):
        if target > 0 and counts[a] > 0 and counts[b] > 0:
            idx[a] = rng.choice(idx[a], size=target, replace=True)
            idx[b] = rng.choice(idx[b], size=target, replace=True)

    def take(x):
        return np.concatenate([x[i] for i in idx], axis=0)

    return take(data), take(label), take(protected), tuple(idx)
