"""Running the metric steps with every metric call made on its own, and
comparing results exactly (values and types, NaN equal to NaN)."""
import functools
import math

import numpy as np

import vorn_core.metrics as m
import vorn_core.pipelines.steps as steps


def same(a, b):
    """Equal values of equal types, NaN equal to NaN, nested through dicts and tuples."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (float, np.floating)) and math.isnan(a):
        return math.isnan(b)
    return a == b


def plain(metric):
    """The same metric as a function of the user's: never answered from shared counts."""
    @functools.wraps(metric)
    def call(**kw):
        return metric(**kw)
    return call


def call_alone(monkeypatch):
    """Patches the group functions in the steps module, so each of their calls runs on its own."""
    monkeypatch.setattr(steps, "metric_protected", lambda **kw: m.metric_protected(**kw))
    monkeypatch.setattr(steps, "metric_diff", lambda **kw: m.metric_diff(**kw))
