import inspect

import numpy as np
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from xgboost import XGBClassifier

import vorn_core
from vorn_core import model
from vorn_core.model import (
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    DefaultXGBoostClassifier,
    Model,
)

DEFAULTS = [DefaultRandomForestClassifier, DefaultXGBoostClassifier, DefaultLogisticRegression]


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(80, 3))
    y = (x[:, 0] + 0.3 * x[:, 1] > 0).astype(int)
    return x, y


class Recorder:
    """An estimator that records its calls and returns what it is told to."""

    def __init__(self, fit_returns="self"):
        self.calls = []
        self.fit_returns = fit_returns

    def fit(self, x, y):
        self.calls.append(("fit", x, y))
        return self if self.fit_returns == "self" else self.fit_returns

    def predict(self, x):
        self.calls.append(("predict", x))
        return "prediction"


def test_module_surface():
    assert model.LogisticRegression is LogisticRegression
    assert model.XGBClassifier is XGBClassifier
    assert model.RandomForestClassifier is RandomForestClassifier
    assert Model.__doc__ == "User supplied dataset model"
    assert Model.__bases__ == (object,)
    assert all(cls.__bases__ == (Model,) for cls in DEFAULTS)
    for cls in [Model] + DEFAULTS:
        assert getattr(vorn_core, cls.__name__) is cls
        assert cls.__module__ == "vorn_core.model"
    assert str(inspect.signature(Model.__init__)) == "(self, model_architecture, model_fitted=None, **kwargs) -> None"
    assert str(inspect.signature(Model.fit)) == "(self, x, y)"
    assert str(inspect.signature(Model.predict)) == "(self, x)"
    for cls in DEFAULTS:
        assert str(inspect.signature(cls.__init__)) == "(self, **kwargs) -> None"


def test_model_wraps_an_unfitted_ensemble():
    rf = RandomForestClassifier()
    m = Model(rf)
    assert m.model_architecture is rf and m.model_fitted is None


def test_model_without_architecture():
    with pytest.raises(ValueError, match="^model_architecture must be provided$"):
        Model(None)
    with pytest.raises(ValueError, match="^model_architecture must be provided$"):
        Model(model_architecture=None, model_fitted=Recorder())
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'model_architecture'"):
        Model()


def test_architecture_truth_is_never_consulted():
    class NoTruth(Recorder):
        def __bool__(self):
            raise RuntimeError("truth test")

    est = NoTruth()
    assert Model(est).model_architecture is est


def test_extra_keywords_are_ignored():
    est = Recorder()
    m = Model(est, anything=1, model_name="x")
    assert vars(m) == {"model_architecture": est, "model_fitted": None}


def test_fit_and_predict_delegate():
    arch, fitted = Recorder(), Recorder()
    m = Model(arch, fitted)
    assert m.predict("x0") == "prediction"  # the fitted estimator at once
    assert fitted.calls == [("predict", "x0")] and arch.calls == []
    assert m.fit("x", "y") is None
    assert arch.calls == [("fit", "x", "y")]
    assert m.model_fitted is arch
    m.fit("x2", "y2")  # every fit fits again
    assert len(arch.calls) == 2


def test_fit_returning_none_leaves_model_unfitted():
    m = Model(Recorder(fit_returns=None))
    m.fit(1, 2)
    assert m.model_fitted is None
    with pytest.raises(AttributeError):
        m.predict(1)


@pytest.mark.parametrize(
    "arch, error",
    [(object(), AttributeError), (type("Broken", (), {"fit": lambda self, x, y: 1 / 0})(), ZeroDivisionError)],
)
def test_failed_fit_keeps_the_previous_fitted_model(arch, error):
    previous = Recorder()
    m = Model(arch, previous)
    with pytest.raises(error):
        m.fit(1, 2)
    assert m.model_fitted is previous


@pytest.mark.parametrize(
    "cls, estimator, settings",
    [
        (DefaultRandomForestClassifier, RandomForestClassifier,
         [("n_estimators", 100), ("min_samples_leaf", 3), ("max_features", 0.5), ("max_depth", 30),
          ("n_jobs", -1), ("oob_score", False), ("random_state", 4)]),
        (DefaultXGBoostClassifier, XGBClassifier,
         [("use_label_encoder", False), ("eval_metric", "logloss"), ("random_state", 4), ("verbosity", 0),
          ("silent", True)]),
        (DefaultLogisticRegression, LogisticRegression, [("random_state", 4), ("max_iter", 1000)]),
    ],
)
def test_default_estimator_settings(monkeypatch, cls, estimator, settings):
    m = cls()
    assert type(m.model_architecture) is estimator and m.model_fitted is None
    params = m.model_architecture.get_params()
    for key, value in settings:
        assert params[key] == value and type(params[key]) is type(value), key
    # the estimator class is looked up in the module at each construction
    seen = []

    def fake(*args, **kwargs):
        seen.append((args, list(kwargs.items())))
        return "estimator"

    monkeypatch.setattr(model, estimator.__name__, fake)
    assert cls(model_architecture=Recorder(), other=1).model_architecture == "estimator"
    assert seen == [((), settings)]


@pytest.mark.parametrize("cls", DEFAULTS)
def test_default_wrappers(cls, table):
    a, b = cls(), cls(model_architecture=Recorder())
    assert a.model_architecture is not b.model_architecture
    assert type(b.model_architecture) is type(a.model_architecture)
    with pytest.raises(TypeError, match="positional"):
        cls(RandomForestClassifier())
    with pytest.raises(AttributeError):
        a.predict(table[0])
    x, y = table
    assert a.fit(x, y) is None
    assert a.model_fitted is a.model_architecture
    pred = a.predict(x)
    assert pred.shape == y.shape and set(np.unique(pred)) <= {0, 1}
    assert (pred == y).mean() > 0.8
    a.fit(x[:40], y[:40])  # refits the same object
    assert a.model_fitted is a.model_architecture


def test_failing_estimator_construction_sets_nothing(monkeypatch):
    def broken(**kw):
        raise RuntimeError("no estimator")

    monkeypatch.setattr(model, "LogisticRegression", broken)

    class Probe(DefaultLogisticRegression):
        pass

    with pytest.raises(RuntimeError, match="no estimator"):
        Probe.__init__(probe := object.__new__(Probe))
    assert vars(probe) == {}


def test_model_subclasses_and_pickles(table):
    import pickle

    class Mine(Model):
        pass

    m = Mine(LogisticRegression())
    m.fit(*table)
    restored = pickle.loads(pickle.dumps(DefaultLogisticRegression()))
    assert type(restored) is DefaultLogisticRegression and restored.model_fitted is None
    assert (m.predict(table[0]) == m.model_fitted.predict(table[0])).all()


@pytest.mark.parametrize("form", ["array", "frame", "lists", "tuples", "sparse", "object array"])
def test_xgboost_models_take_every_table_form(table, form):
    import pandas as pd
    import scipy.sparse

    x, y = table
    given = {"array": x, "frame": pd.DataFrame(x, columns=["a", "b", "c"]), "lists": x.tolist(),
             "tuples": tuple(map(tuple, x.tolist())), "sparse": scipy.sparse.csr_matrix(x),
             "object array": x.astype(object)}[form]
    m = DefaultXGBoostClassifier()
    m.model_architecture.set_params(n_jobs=1)
    m.fit(given, y)
    assert (m.predict(given) == y).mean() > 0.8
    # the refusal is the wrappers' own: other estimators take what they take
    Model(Recorder()).fit("rows.csv", y)


def test_xgboost_refusal_names_what_it_wants(table):
    # values xgboost refuses on its own: the crash cases run in test_crash_paths
    m = DefaultXGBoostClassifier()
    with pytest.raises(ValueError, match=r"^x must be a two-dimensional array-like \(rows of features\) for an "
                                         r"xgboost model, got 1 dimension$"):
        m.fit(table[1], table[1])
    with pytest.raises(TypeError, match="for an xgboost model, got dict$"):
        Model(XGBClassifier()).fit({"a": table[1]}, table[1])
    assert m.model_fitted is None
