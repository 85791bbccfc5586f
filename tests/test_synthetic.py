"""The shared planted-bias generator: other tests and the benchmarks rely on its shape."""
import numpy as np
import pytest

import synthetic


def test_layout_and_seed():
    a, bp = synthetic.make_table(500, seed=3, n_categorical=2, n_continuous=4)
    b, _ = synthetic.make_table(500, seed=3, n_categorical=2, n_continuous=4)
    assert list(a.columns) == ["cat_0", "cat_1", "cont_0", "cont_1", "cont_2", "cont_3", "group", "label"]
    assert a.equals(b)
    assert bp == synthetic.bias_params()
    assert set(a["label"]) == {0, 1} and set(a["group"]) == {0, 1}
    assert synthetic.cat_cols(a) == ["cat_0", "cat_1"]
    assert synthetic.cont_cols(a) == ["cont_0", "cont_1", "cont_2", "cont_3", "group"]


def test_planted_bias_flips_only_unprivileged_positives_of_the_level():
    clean, _ = synthetic.make_table(3000, seed=5)
    planted, _ = synthetic.make_table(3000, seed=5, bias_level=("cat_1", 2), flip_share=0.5)
    features = [c for c in clean.columns if c != "label"]
    assert clean[features].equals(planted[features])
    changed = clean["label"] != planted["label"]
    where = (clean["cat_1"] == 2) & (clean["group"] == 0) & (clean["label"] == 1)
    assert not (changed & ~where).any()
    assert (planted.loc[changed, "label"] == 0).all()
    assert changed.sum() == int(round(0.5 * where.sum()))


def test_missing_values_leave_the_rest_of_the_table_alone():
    full, _ = synthetic.make_table(2000, seed=5, bias_level=("cat_1", 2))
    holed, _ = synthetic.make_table(2000, seed=5, bias_level=("cat_1", 2), missing=("cat_1", 0.1))
    gone = holed["cat_1"].isna()
    assert holed["cat_1"].dtype == np.float64 and 150 < gone.sum() < 250
    assert (holed.loc[~gone, "cat_1"] == full.loc[~gone, "cat_1"]).all()
    assert holed.drop(columns="cat_1").equals(full.drop(columns="cat_1"))


@pytest.mark.parametrize("kwargs", [{"bias_level": ("cont_0", 1)}, {"bias_level": ("cat_9", 1)}, {"n_continuous": 0},
                                    {"missing": ("cont_1", 0.1)}])
def test_bad_options(kwargs):
    with pytest.raises(ValueError):
        synthetic.make_table(100, **kwargs)
