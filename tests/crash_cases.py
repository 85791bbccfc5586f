"""Calls that once ended the interpreter with a signal, each in a new process.

Run as a script (`python crash_cases.py`): the interpreter imports the package and builds
the cycles and chains, raising no native error, then forks one child per case, so every
case meets the package as a process that has not raised before does. Cases named
"... after an error" first raise and handle one native error. Prints one line per case:
its name, a tab, and how it ended: the exception's type name, "returned", or "signal N"
when the child died.
"""
import functools
import logging
import os
import pathlib
import signal
import sys

import numpy as np

from hostile_calls import CHAIN, Name, at_depth, structures


def outcome(call):
    try:
        call()
    except BaseException as e:  # noqa: BLE001 - the type is the outcome
        return type(e).__name__
    return "returned"


def in_child(call):
    """How `call` ends in a forked child: its outcome, or the signal that ended it."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        signal.alarm(60)  # a hang ends as "signal 14"
        text = outcome(call)
        os.write(write, text.encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        text = pipe.read().decode()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return f"signal {os.WTERMSIG(status)}"
    return text or f"exit {os.WEXITSTATUS(status)}"


def near_limit_cases():
    """The first native error of a process, raised from each depth near the limit."""
    from vorn_core import DefaultXGBoostClassifier, Pipeline, Store

    def delete_cycle():
        a = Pipeline("a", None)
        a.child_pipelines = [a]
        a.delete()

    def repr_cycle():
        a = Pipeline("a", None)
        a.steps = [a]
        repr(a)

    first_errors = {
        "init_steps": lambda: Pipeline("x", None).init_steps(),
        "delete cycle": delete_cycle,
        "repr cycle": repr_cycle,
        "store miss": lambda: Store(Store()).missing,
        "bad call": lambda: Pipeline(),
        "xgboost refusal": lambda: DefaultXGBoostClassifier().fit(np.arange(4.0), [0, 1, 0, 1]),
    }
    limit = sys.getrecursionlimit()
    for name, call in first_errors.items():
        for depth in range(limit - 20, limit + 2):
            yield f"near limit {name} {depth - limit}", functools.partial(at_depth, depth, call)


def walk_cases():
    """Every walk through user objects, on a cycle and on a 20,000-deep chain."""
    from vorn_core.db import serializer
    from vorn_core.db.events import handle_event, register_handler

    made = structures()
    own, chain = made["pipeline cycle"], made["pipeline chain"]
    register_handler("cycle", functools.partial(handle_event, "cycle"))
    for i in range(CHAIN):
        register_handler(f"chain{i}", functools.partial(handle_event, f"chain{i + 1}"))
    return {
        "delete cycle": own.delete,
        "delete chain": chain.delete,
        "undelete cycle": lambda: own.undelete("x"),
        "undelete chain": lambda: chain.undelete("x"),
        "run cycle": own.run,
        "run chain": chain.run,
        "repr cycle": lambda: repr(own),
        "repr chain": lambda: repr(chain),
        "store cycle": lambda: made["store cycle"].missing,
        "store chain": lambda: made["store chain"].missing,
        "store chain str subclass": lambda: getattr(made["store chain"], Name("missing")),
        "model predict cycle": lambda: made["model cycle"].predict([[0]]),
        "model fit cycle": lambda: made["model cycle"].fit([[0]], [0]),
        "model pair": lambda: made["model pair"].predict([[0]]),
        "model chain": lambda: made["model chain"].fit([[0]], [0]),
        "event cycle": lambda: handle_event("cycle"),
        "event chain": lambda: handle_event("chain0"),
        "serializer cycle": lambda: serializer._walk_object_for_floats(made["list holding itself"]),
        "serializer chain": lambda: serializer._walk_object_for_floats(made["nested list"]),
        "json chain": lambda: serializer.json_serializer(made["nested list"]),
    }


def xgboost_cases():
    """Input that is no table, for the xgboost wrappers (xgboost's own code crashes on some)."""
    from xgboost import XGBClassifier

    from vorn_core import DefaultXGBoostClassifier, Model

    x, y = np.arange(8.0).reshape(4, 2), np.array([0, 1, 0, 1])

    def predict(value):
        # fitted in the child, on one thread: a thread pool started before the fork
        # would not work in it, and threads racing on four rows only cost time
        fitted = DefaultXGBoostClassifier()
        fitted.model_architecture.set_params(n_jobs=1)
        fitted.fit(x, y)
        fitted.predict(value)

    bad = {"empty text": "", "text": "rows.csv", "bytes": b"", "path": pathlib.Path(""), "number": 3,
           "None": None, "object": object(), "flat list": [1, 2, 3, 4], "flat array": np.arange(4.0),
           "3-d array": np.zeros((4, 1, 1))}
    for label, value in bad.items():
        yield f"xgboost fit {label}", lambda value=value: DefaultXGBoostClassifier().fit(value, y)
        yield f"xgboost predict {label}", functools.partial(predict, value)
        yield f"wrapped XGBClassifier fit {label}", lambda value=value: Model(XGBClassifier()).fit(value, y)


def raise_one_native_error():
    from vorn_core import Pipeline

    try:
        Pipeline("x", None).init_steps()
    except NotImplementedError:
        pass


def main():
    logging.disable(logging.CRITICAL)
    cases = list(near_limit_cases())
    for name, call in walk_cases().items():
        cases.append((name, call))
        cases.append((f"{name} after an error",
                      lambda call=call: (raise_one_native_error(), call())))
    cases += list(xgboost_cases())
    for name, call in cases:
        print(f"{name}\t{in_child(call)}", flush=True)


if __name__ == "__main__":
    main()
