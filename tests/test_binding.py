"""The package behaves like one written in Python: modules, functions, classes, errors."""
import inspect
import pickle
import subprocess
from pathlib import Path
from typing import List

import pytest

import vorn_core
from vorn_core import Pipeline, Step, Store
from vorn_core.db import events


class PyPipeline:
    # the same constructor signature written in Python, for comparing error texts
    def __init__(self, name: str, steps: List["Step"] = None, store: Store = None, inherit_store: Store = None):
        pass


PyPipeline.__init__.__qualname__ = "Pipeline.__init__"


def test_only_the_init_symbol_is_exported():
    so = Path(vorn_core.__file__)
    assert so.name.startswith("__init__.") and so.suffix == ".so"
    out = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_vorn_core"]


def test_signature_with_annotations():
    sig = inspect.signature(Pipeline)
    assert list(sig.parameters) == ["name", "steps", "store", "inherit_store"]
    assert sig.parameters["name"].annotation is str
    assert sig.parameters["steps"].annotation == List["Step"]
    assert sig.parameters["store"].annotation is Store
    assert all(sig.parameters[n].default is None for n in ("steps", "store", "inherit_store"))
    assert sig == inspect.signature(PyPipeline)
    assert Pipeline.__init__.__defaults__ == (None, None, None)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (("a",), {"bogus": 1}),
        (("a", 1, 2, 3, 4), {}),
        (("a",), {"name": "b"}),
        ((), {"steps": []}),
    ],
)
def test_bad_calls_raise_the_interpreters_texts(args, kwargs):
    with pytest.raises(TypeError) as native:
        Pipeline(*args, **kwargs)
    with pytest.raises(TypeError) as python:
        PyPipeline(*args, **kwargs)
    assert str(native.value) == str(python.value)


def test_varargs_and_keyword_errors_match_python():
    def handle_event(event_name, *args):
        pass

    handle_event.__qualname__ = "handle_event"
    for call in (lambda f: f(), lambda f: f("e", x=1)):
        with pytest.raises(TypeError) as native:
            call(events.handle_event)
        with pytest.raises(TypeError) as python:
            call(handle_event)
        assert str(native.value) == str(python.value)


def test_functions_look_like_defs():
    f = Pipeline.run
    assert f.__name__ == "run" and f.__qualname__ == "Pipeline.run"
    assert f.__module__ == "vorn_core.pipeline"
    assert Step.execute.__isabstractmethod__ is True
    assert not getattr(Pipeline.run, "__isabstractmethod__", False)
    assert inspect.signature(Step.execute).return_annotation is None
    f.some_attribute = 1  # functions carry a __dict__
    assert f.some_attribute == 1
    assert pickle.loads(pickle.dumps(events.handle_event)) is events.handle_event
    assert pickle.loads(pickle.dumps(Pipeline.run)) is Pipeline.run


def test_methods_bind_like_python():
    p = Pipeline("x", steps=[])
    bound = p.init_steps
    assert bound.__self__ is p and bound.__func__ is Pipeline.init_steps
    assert list(inspect.signature(bound).parameters) == []
    assert isinstance(staticmethod(events.handle_event).__func__, type(events.handle_event))


def test_modules_have_real_specs_and_reload(fresh_python):
    import vorn_core.store as store_module

    assert store_module.__spec__.name == "vorn_core.store"
    assert store_module.__package__ == "vorn_core"
    assert Path(store_module.__file__).parent == Path(vorn_core.__file__).parent
    assert vorn_core.db.__path__ == [str(Path(vorn_core.__file__).parent / "db")]
    # reload re-runs a module body: do it in a process of its own
    code = (
        "import importlib, vorn_core.db.events as ev\n"
        "old = ev.Events\n"
        "assert importlib.reload(ev) is ev and ev.Events is not old\n"
    )
    fresh_python(code)


def test_submodule_import_runs_package_init_first(fresh_python):
    code = (
        "import sys\n"
        "import vorn_core.store\n"
        "pkg = sys.modules['vorn_core']\n"
        "assert pkg.__version__ == '1.0.0.a.dev', pkg.__version__\n"
        "assert pkg.Store is vorn_core.store.Store\n"
        "print('ok')\n"
    )
    assert fresh_python(code).strip().endswith("ok")


@pytest.mark.parametrize(
    "raised, seen",
    [
        ("AttributeError", "ImportError: cannot import name 'XGBClassifier' from 'xgboost'"),
        ("RuntimeError", "RuntimeError: XGBClassifier"),
    ],
)
def test_module_imports_turn_only_a_missing_name_into_import_error(fresh_python, raised, seen):
    # as `from xgboost import XGBClassifier`: other errors of the attribute read pass unchanged
    code = (
        "import sys, types\n"
        "fake = types.ModuleType('xgboost')\n"
        f"def attribute(name): raise {raised}(name)\n"
        "fake.__getattr__ = attribute\n"
        "sys.modules['xgboost'] = fake\n"
        "try:\n"
        "    import vorn_core\n"
        "except Exception as e:\n"
        "    print(f'{type(e).__name__}: {e}')\n"
    )
    assert fresh_python(code).strip() == seen


def test_package_names():
    assert vorn_core.__version__ == "1.0.0.a.dev"
    assert "__version__" in vorn_core.__all__
    for name in vorn_core.__all__:
        assert hasattr(vorn_core, name), name
    namespace = {}
    exec("from vorn_core import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(vorn_core.__all__)
    assert "startup" not in vorn_core.__all__


def _py_function():
    pass


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
@pytest.mark.parametrize("value", [None, 3, b"run"])
def test_name_attributes_stay_strings(attribute, value):
    native, python = Pipeline.run, _py_function
    for f in (native, python):
        before = getattr(f, attribute)
        with pytest.raises(TypeError) as caught:
            setattr(f, attribute, value)
        assert str(caught.value) == f"{attribute} must be set to a string object"
        with pytest.raises(TypeError, match="must be set to a string object"):
            delattr(f, attribute)
        assert getattr(f, attribute) == before
    repr(native), pickle.dumps(native)


def test_writable_function_attributes_behave_like_a_def():
    f = Pipeline.run
    assert f.__globals__ is vars(__import__("vorn_core.pipeline", fromlist=["x"]))
    with pytest.raises(AttributeError):
        f.__globals__ = {}
    with pytest.raises(AttributeError):
        del f.__isabstractmethod__  # never set
    old = f.__qualname__
    try:
        f.__qualname__ = "Other.run"
        assert "Other.run" in repr(f)
        with pytest.raises(TypeError, match=r"^Other\.run\(\) takes 1 positional argument but 2 were given$"):
            f(1, 2)
    finally:
        f.__qualname__ = old


def _python_twin(native):
    """A def with the native function's parameters and qualname, for binding errors."""
    parts = []
    for p in inspect.signature(native).parameters.values():
        text = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name
        if p.default is not p.empty:
            text += "=None"
        parts.append(text)
    namespace = {}
    exec(f"def twin({', '.join(parts)}):\n    pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = native.__qualname__
    return twin


def _native_callables():
    from vorn_core import dataset_loader_from_csv, metric_diff
    from vorn_core.pipelines.steps import BinningStep
    return [Pipeline.__init__, Step.execute, events.handle_event, dataset_loader_from_csv, metric_diff,
            BinningStep.__init__, Store.set_default]


@pytest.mark.parametrize("native", _native_callables(), ids=lambda f: f.__qualname__)
def test_binding_reports_the_fault_a_def_reports(native):
    import random

    twin = _python_twin(native)
    names = list(inspect.signature(native).parameters)
    rng = random.Random(1234)
    compared = 0
    for _ in range(1500):
        args = [object()] * rng.randrange(len(names) + 3)
        pool = names + ["bogus", "other"]
        kwargs = {k: object() for k in rng.sample(pool, rng.randrange(len(pool) + 1))}
        try:
            twin(*args, **kwargs)
            continue  # binds: the native body would run
        except TypeError as e:
            expected = str(e)
        with pytest.raises(TypeError) as caught:
            native(*args, **kwargs)
        assert str(caught.value) == expected, (len(args), list(kwargs))
        compared += 1
    assert compared > 500


@pytest.mark.parametrize(
    "call",
    [
        lambda: Store.__init__(int, None),
        lambda: Store.__setattr__(int, "_pipeline_name", "x"),
        lambda: Store.__setstate__(str, ({}, None, None)),
    ],
    ids=["init", "setattr", "setstate"],
)
def test_methods_refuse_a_foreign_self_as_python_does(call):
    with pytest.raises(TypeError, match="can't apply this __setattr__ to type object"):
        call()
    assert "_db" not in vars(int) and "_pipeline_name" not in vars(int) and "_db" not in vars(str)
