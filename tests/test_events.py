import pytest

from vorn_core.db import events
from vorn_core.db.events import EVENT_HANDLERS, Events, handle_event, register_handler


@pytest.fixture
def key():
    # a fresh key per test: the registry is process-wide and never cleared
    class Key:
        pass

    return Key()


def test_enum():
    assert [(e.name, e.value) for e in Events] == [
        ("DATA_PIPELINE_CREATED", "data-pipeline-created"),
        ("DATA_PIPELINE_RUN", "data-pipeline-run"),
        ("IDENTIFY_PIPELINE_CREATED", "identify-pipeline-created"),
        ("IDENTIFY_PIPELINE_RUN", "identify-pipeline-run"),
        ("REPAIR_PIPELINE_CREATED", "repair-pipeline-created"),
        ("REPAIR_PIPELINE_RUN", "repair-pipeline-run"),
    ]
    assert Events("data-pipeline-run") is Events.DATA_PIPELINE_RUN
    assert Events.DATA_PIPELINE_RUN != "data-pipeline-run"
    assert events.__all__ == ["handle_event", "register_handler", "Events"]
    assert events.__doc__.strip() == "Decoupling database and rest of apps."


def test_unregistered_event_does_nothing(key):
    assert handle_event(key, 1) is None
    assert key not in EVENT_HANDLERS


def test_order_duplicates_and_arguments(key):
    calls = []
    first = lambda *a: calls.append(("first", a))
    register_handler(key, first)
    register_handler(key, lambda *a: calls.append(("second", a)))
    register_handler(key, first)
    handle_event(key, 1, "two")
    assert calls == [("first", (1, "two")), ("second", (1, "two")), ("first", (1, "two"))]
    calls.clear()
    handle_event(key)
    assert [a for _, a in calls] == [(), (), ()]


def test_member_and_value_are_different_keys(monkeypatch):
    # without the persistence handlers, which need a pipeline
    monkeypatch.setitem(EVENT_HANDLERS, Events.REPAIR_PIPELINE_RUN, [])
    calls = []
    register_handler("repair-pipeline-run", lambda: calls.append("value"))
    register_handler(Events.REPAIR_PIPELINE_RUN, lambda: calls.append("member"))
    handle_event(Events.REPAIR_PIPELINE_RUN)
    assert calls == ["member"]
    handle_event("repair-pipeline-run")
    assert calls == ["member", "value"]


def test_handler_error_stops_the_raise(key):
    calls = []

    def boom(*a):
        raise RuntimeError("handler failed")

    register_handler(key, boom)
    register_handler(key, lambda *a: calls.append(a))
    with pytest.raises(RuntimeError, match="handler failed"):
        handle_event(key, 1)
    assert calls == []


def test_handler_added_while_raising_runs_in_same_raise(key):
    calls = []

    def adder():
        calls.append("adder")
        register_handler(key, lambda: calls.append("late"))

    register_handler(key, adder)
    handle_event(key)
    assert calls == ["adder", "late"]


def test_keyword_arguments_refused(key):
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        handle_event(key, x=1)


def test_bad_handlers_and_keys(key):
    register_handler(key, 42)
    with pytest.raises(TypeError):
        handle_event(key)
    with pytest.raises(TypeError):
        register_handler([], print)
