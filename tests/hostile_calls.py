"""Calls every native callable of the package with hostile arguments: odd values,
str subclasses, cycles and 20,000-deep chains of the package's own objects, xgboost
models given what is no table; the first round calls from just below the recursion
limit, where the process raises its first native errors.

Run as a script in its own interpreter (a crash must not take the test run
with it): `python hostile_calls.py SEED SECONDS`. Prints one line per call
that raised SystemError (a C-level error reported wrongly) and a final
"calls N" line. Any crash shows as the interpreter's exit status.
"""
import inspect
import logging
import math
import os
import random
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd


class Raising:
    """An object whose every protocol the fuzzing asks about raises."""

    def __bool__(self):
        raise ValueError("no truth value")

    def __len__(self):
        raise ValueError("no length")

    def __eq__(self, other):
        raise ValueError("no equality")

    def __ne__(self, other):
        raise ValueError("no inequality")

    def __lt__(self, other):
        raise ValueError("no order")

    __le__ = __gt__ = __ge__ = __lt__

    def __hash__(self):
        raise TypeError("no hash")

    def __iter__(self):
        raise ValueError("no iteration")

    def __getitem__(self, key):
        raise ValueError("no items")

    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        raise ValueError("no float")

    def __str__(self):
        raise ValueError("no text")

    def __repr__(self):
        return "<Raising>"

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise ValueError(f"no attribute {name}")


class BadBool:
    def __bool__(self):
        raise ValueError("no truth value")


class BadLen(list):
    def __len__(self):
        raise ValueError("no length")


class BadEq(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise ValueError("no equality")


class Name(str):
    """A name whose equality is Python code (it once ran with an error set)."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return str.__eq__(self, other)


class BadArray(np.ndarray):
    def __len__(self):
        raise ValueError("no length")


class Infinite:
    """An iterator that never ends would hang a loop: this one stops late."""

    def __init__(self):
        self.n = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.n += 1
        if self.n > 10_000:
            raise StopIteration
        return self.n


def hostile_values():
    base = np.arange(6, dtype=float)
    return [
        None, True, 0, -1, 2**70, -(2**70), 1.5, math.nan, math.inf, 1j,
        "", ".", "x", "../..", "\udc80", "a" * 1000, b"\xff", bytearray(b"a"),
        [], [1, 2], [[1], [2, 3]], (), (1,), ([0, 1], [2], [3]), {}, {"a": 1}, {1, 2}, frozenset(),
        object(), object, type, int, len, Raising(), BadBool(), BadLen([1, 2]), BadEq("x"), Name("x"), Infinite(),
        np.array([]), np.array([1, 2, 3]), np.array([1.0, np.nan, np.inf]), np.arange(6).reshape(2, 3),
        np.zeros((0, 3)), np.array(1), base[::-1], base[::2], np.broadcast_to(np.array(0.5), (6,)),
        np.array(["a", None, 1], dtype=object), np.zeros(3, dtype=complex), np.zeros(3, dtype="datetime64[s]"),
        np.array([1, 2], dtype=">i4"), np.array([True, False]), np.zeros(3, dtype=np.float16),
        np.arange(3).view(BadArray), np.int64(3), np.float64("nan"), np.bool_(True),
        pd.DataFrame(), pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}), pd.DataFrame(np.eye(3)),
        pd.Series([1, 0, 1], index=[5, 6, 7]), pd.Series(dtype=object),
    ]


CHAIN = 20_000


def structures():
    """Cycles and 20,000-deep chains of the package's own objects, by name: every walk
    through user objects meets them."""
    from vorn_core import Model, Pipeline, Step, Store

    class Ok(Step):
        def execute(self, log, pipeline):
            pass

    looped = Store()
    Store.__init__(looped, looped)
    deep_store = Store()
    for _ in range(CHAIN):
        deep_store = Store(deep_store)
    own = Pipeline("own", None)
    own.steps, own.child_pipelines = [own], [own]
    deep_pipeline = Pipeline("deep", [Ok()])
    for i in range(CHAIN):
        outer = Pipeline(f"p{i}", None)
        outer.steps, outer.child_pipelines = [deep_pipeline], [deep_pipeline]
        deep_pipeline = outer
    own_model = Model(model_architecture=object())
    own_model.model_architecture = own_model.model_fitted = own_model
    model_pair = Model(model_architecture=object())
    other = Model(model_architecture=model_pair, model_fitted=model_pair)
    model_pair.model_architecture = model_pair.model_fitted = other
    deep_model = Model(model_architecture=object())
    for _ in range(CHAIN):
        deep_model = Model(model_architecture=deep_model, model_fitted=deep_model)
    nested = []
    for _ in range(CHAIN):
        nested = [nested]
    holds_itself = [1.0]
    holds_itself.append(holds_itself)
    return {"store cycle": looped, "store chain": deep_store, "pipeline cycle": own, "pipeline chain": deep_pipeline,
            "model cycle": own_model, "model pair": model_pair, "model chain": deep_model, "nested list": nested,
            "list holding itself": holds_itself}


def structured_values():
    """The structures, and xgboost models fitted and not (they refuse what is no table)."""
    import functools

    from vorn_core import DefaultXGBoostClassifier, Model
    from vorn_core.db.events import handle_event, register_handler

    fitted = DefaultXGBoostClassifier()
    fitted.model_architecture.set_params(n_jobs=1, n_estimators=2)
    fitted.fit(np.arange(8.0).reshape(4, 2), np.array([0, 1, 0, 1]))
    unfitted = DefaultXGBoostClassifier()
    unfitted.model_architecture.set_params(n_jobs=1, n_estimators=2)
    register_handler("x", functools.partial(handle_event, "x"))  # "x" is among the values: a cycle
    wrapped = Model(model_architecture=fitted.model_architecture, model_fitted=fitted.model_architecture)
    return list(structures().values()) + [fitted, unfitted, wrapped]


def at_depth(depth, call):
    """Runs `call` from a stack `depth` frames deep."""
    f, n = sys._getframe(), 0
    while f is not None:
        n += 1
        f = f.f_back

    def descend(levels):
        return call() if levels <= 0 else descend(levels - 1)

    return descend(depth - n - 1)


def native_callables(function_type):
    """(name, callable, instance maker or None) for every native function of
    the package: module functions, and the methods, static and class methods
    and property getters of its classes."""
    found = []
    for modname in sorted(k for k in sys.modules if k.startswith("vorn_core")):
        module = sys.modules[modname]
        for name, value in sorted(vars(module).items()):
            if isinstance(value, function_type) and value.__module__ == modname:
                found.append((f"{modname}.{name}", value, None))
            elif isinstance(value, type) and value.__module__ == modname:
                for attr, member in sorted(vars(value).items()):
                    if isinstance(member, (staticmethod, classmethod)):
                        member = member.__func__
                    elif isinstance(member, property):
                        member = member.fget
                    if isinstance(member, function_type):
                        found.append((f"{modname}.{name}.{attr}", member, value))
    return found


def blank(cls):
    try:
        return object.__new__(cls)
    except TypeError:  # abstract, or a built-in base with its own __new__
        return None


def parameters(fn):
    """(number of positional parameters, keyword names) of `fn`'s signature."""
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return 4, []
    positional = 0
    names = []
    for p in sig.parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            positional += 1
        elif p.kind is p.VAR_POSITIONAL:
            positional += 2
        if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
            names.append(p.name)
        elif p.kind is p.VAR_KEYWORD:
            names.append("unexpected")
    return positional, names


def main(seed, seconds):
    # save_obj and friends write where they are told: in a folder of our own
    with tempfile.TemporaryDirectory(prefix="vorn-hostile-") as workdir:
        os.chdir(workdir)
        try:
            fuzz(seed, seconds, workdir)
        finally:
            os.chdir(os.path.dirname(workdir))


def fuzz(seed, seconds, workdir):
    logging.disable(logging.CRITICAL)
    warnings.simplefilter("ignore")
    import vorn_core
    import vorn_core.pipelines.steps  # noqa: F401 - every module loaded
    from vorn_core.db import models

    models.set_dsn(f"sqlite:///{workdir}/vorn.db")
    function_type = type(vorn_core.metrics.accuracy)
    values = hostile_values() + structured_values()
    rng = random.Random(seed)
    limit = sys.getrecursionlimit()
    callables = native_callables(function_type)
    deadline = time.monotonic() + seconds
    calls = 0
    rounds = 0
    while time.monotonic() < deadline and rounds < 400:
        rounds += 1
        for name, fn, owner in callables:
            if name.endswith("set_dsn"):
                continue  # would point the database elsewhere for every later call
            positional, names = parameters(fn)
            args = [rng.choice(values) for _ in range(rng.randint(0, positional + 1))]
            kwargs = {}
            if names and rng.random() < 0.3:
                kwargs = {k: rng.choice(values) for k in rng.sample(names, rng.randint(1, len(names)))}
            if owner is not None and args and rng.random() < 0.5:
                made = [v for v in values if isinstance(v, owner)]
                # an instance its constructor never saw, or a cycle, chain or model of that class
                args[0] = rng.choice(made) if made and rng.random() < 0.5 else blank(owner)
            try:
                if rounds == 1:
                    # the process's first native errors, raised from just below the recursion limit
                    at_depth(rng.randint(limit - 30, limit), lambda: fn(*args, **kwargs))
                else:
                    fn(*args, **kwargs)
            except SystemError as e:
                print(f"SystemError {name}{tuple(map(type, args))}: {e}")
            except RecursionError:
                pass
            except BaseException as e:  # noqa: BLE001 - any other error is a sound refusal
                if isinstance(e, (KeyboardInterrupt, SystemExit)):
                    print(f"{type(e).__name__} {name}")
            calls += 1
            if time.monotonic() >= deadline:
                break
    print(f"calls {calls}")


if __name__ == "__main__":
    main(int(sys.argv[1]), float(sys.argv[2]))
