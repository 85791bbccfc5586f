"""The package shares its process with other libraries' C++ code. Loaded first, or loaded into
the global symbol scope after pandas, it changes nothing in how their exceptions unwind (a
build that brought a second unwinder crashed xgboost's errors), and its own errors, thrown on
its pool's threads or on the caller's, still reach Python. Each order runs in a fresh
interpreter."""
import subprocess
import sys
import textwrap

import pytest

CHECKS = textwrap.dedent("""
    import numpy as np
    import xgboost as xgb
    from vorn_core import _pool, load_sample

    X = np.random.default_rng(0).random((20, 3))
    y = (X[:, 0] > 0.5).astype(int)
    failing = {
        "unknown objective": lambda: xgb.train({"objective": "no:such"}, xgb.DMatrix(X, label=y), 1),
        "bad parameter": lambda: xgb.train({"max_depth": -3}, xgb.DMatrix(X, label=y), 1),
        "missing model file": lambda: xgb.Booster(model_file="no such model.json"),
    }
    for name, call in failing.items():
        try:
            call()
            print(name, "returned")
        except xgb.core.XGBoostError:
            print(name, "XGBoostError")
    print("pool task", _pool.run([8, 8, 8], 4, fail=(1, 0))["error"])
    print("pool then", _pool.run([8, 8, 8], 4, fail=(2, -1))["error"])
    try:
        load_sample("no such sample")
    except FileNotFoundError:
        print("package error FileNotFoundError")
""")

LOADS = {
    "imported first": "import vorn_core\n",
    "global after pandas": "import os, sys\nimport pandas\n"
                           "sys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)\nimport vorn_core\n",
}


@pytest.mark.parametrize("load", list(LOADS))
def test_other_libraries_and_the_package_raise_their_own_errors(load, tmp_path):
    done = subprocess.run([sys.executable, "-c", LOADS[load] + CHECKS], capture_output=True, text=True,
                          cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [
        "unknown objective XGBoostError",
        "bad parameter XGBoostError",
        "missing model file XGBoostError",
        "pool task task 0 of phase 1",
        "pool then then of phase 2",
        "package error FileNotFoundError",
    ], done.stderr[-3000:]
