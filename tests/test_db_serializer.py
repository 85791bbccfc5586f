"""JSON text of stored values: special floats as strings, tuples as arrays,
numpy numbers as plain numbers, strict JSON or an error."""
import collections
import inspect
import json
import math
import typing

import numpy as np
import pytest

from vorn_core.db import serializer
from vorn_core.db.serializer import NumpyJsonEncoder, _walk_object_for_floats, json_serializer, substitute_named_floats

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "value, expected",
    [
        (12, 12),
        (NAN, "nan"),
        ([1, 2, 3, NAN, -INF, INF], [1, 2, 3, "nan", "-inf", "inf"]),
        ([1, 2, 3, [NAN, NAN, 6], 4], [1, 2, 3, ["nan", "nan", 6], 4]),
        ({1: "a", 2: NAN, 3: "b"}, {1: "a", 2: "nan", 3: "b"}),
        ({"results": [1, NAN, NAN, 9]}, {"results": [1, "nan", "nan", 9]}),
        ((1, 2, 3, NAN), [1, 2, 3, "nan"]),
        (np.float64("-inf"), "-inf"),
        (collections.OrderedDict(b=(NAN,), a=1), {"b": ["nan"], "a": 1}),
    ],
)
def test_walk(value, expected):
    out = _walk_object_for_floats(value)
    assert out == expected and type(out) is type(expected)
    if isinstance(expected, dict):
        assert list(out) == list(expected)


def test_substitute_works_on_a_copy():
    inner = [NAN]
    value = {"a": (1.5, NAN), "b": inner}
    out = substitute_named_floats(value)
    assert out == {"a": [1.5, "nan"], "b": ["nan"]}
    assert isinstance(value["a"], tuple) and math.isnan(value["a"][1]) and math.isnan(inner[0])


@pytest.mark.parametrize(
    "value, text",
    [
        ({1: "a", 2: NAN, 3: "b"}, '{"1": "a", "2": "nan", "3": "b"}'),
        ({"accuracy": ("privileged", 0.5, "unprivileged", NAN)},
         '{"accuracy": ["privileged", 0.5, "unprivileged", "nan"]}'),
        (np.int64(7), "7"),
        ([np.uint8(255), np.int32(-3), np.float32(0.1), np.float64(0.25)], "[255, -3, 0.10000000149011612, 0.25]"),
        ("nan", '"nan"'),
        ({}, "{}"),
        ([], "[]"),
        ((), "[]"),
        ("é", '"\\u00e9"'),
        ({True: None, None: False, 1.5: 1}, '{"true": null, "null": false, "1.5": 1}'),
    ],
)
def test_texts(value, text):
    assert json_serializer(value) == text


@pytest.mark.parametrize(
    "value, error",
    [
        (np.float32("nan"), ValueError),
        ([np.float16("inf")], ValueError),
        ({NAN: 1}, ValueError),
        (np.array([1, 2]), TypeError),
        (np.bool_(True), TypeError),
        ({(1, 2): 3}, TypeError),
        ({"when": __import__("datetime").date(2020, 1, 1)}, TypeError),
    ],
)
def test_unsupported_values_fail(value, error):
    with pytest.raises(error):
        json_serializer(value)


def test_a_value_that_holds_itself_is_refused():
    loop = [1]
    loop.append(loop)
    deep = {"a": {"b": []}}
    deep["a"]["b"].append(deep)
    for value in (loop, deep):
        with pytest.raises(ValueError, match="Circular reference detected"):
            json_serializer(value)
    # the same object twice, side by side, is no loop
    twice = [NAN]
    assert json_serializer([twice, twice]) == '[["nan"], ["nan"]]'


def test_deep_nesting_stops_with_recursion_error():
    value = []
    for _ in range(100000):
        value = [value]
    with pytest.raises(RecursionError):
        _walk_object_for_floats(value)


def test_module_surface():
    assert not hasattr(serializer, "__all__")
    for name in ("copy", "json", "np", "isinf", "isnan"):
        assert hasattr(serializer, name)
    assert serializer.Any is typing.Any
    assert issubclass(NumpyJsonEncoder, json.JSONEncoder)
    assert NumpyJsonEncoder.__doc__ == "Extend default JSON behaviour to support numpy values"
    assert json_serializer.__doc__ == "Custom serialiser\n"
    assert substitute_named_floats.__doc__.startswith("Strip nan, inf and -inf from the given nested object.")
    sig = inspect.signature(json_serializer)
    assert str(sig) == "(obj: Any) -> str"
    assert NumpyJsonEncoder().default(np.int16(3)) == 3
    with pytest.raises(TypeError):
        NumpyJsonEncoder().default(object())


def test_encoder_is_read_from_the_module_when_called(monkeypatch):
    class Upper(json.JSONEncoder):
        def default(self, o):
            return "X"

    monkeypatch.setattr(serializer, "NumpyJsonEncoder", Upper)
    assert json_serializer([np.int64(1)]) == '["X"]'
