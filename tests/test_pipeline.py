import logging
import pickle
from datetime import datetime

import pytest

from vorn_core import Pipeline, PipelineState, Step, Store


class Record(Step):
    def __init__(self, tag="r"):
        self.tag = tag

    def execute(self, log, pipeline, **kwargs):
        pipeline.store.set_default("seen", [])
        pipeline.store.seen.append(self.tag)


class NoInit(Step):
    # never calls the base constructor
    def __init__(self):
        pass

    def execute(self, log, pipeline):
        pipeline.store.ran = True


class Fail(Step):
    def execute(self, log, pipeline, **kwargs):
        raise ValueError("x")


class Interrupt(Step):
    def execute(self, log, pipeline, **kwargs):
        raise KeyboardInterrupt


def messages(caplog):
    return [(r.name, r.levelname, r.getMessage()) for r in caplog.records]


def test_state_enum():
    assert [(m.name, m.value) for m in PipelineState] == [("IDLE", 0), ("RUNNING", 1), ("FAILED", 2), ("COMPLETE", 3)]


def test_constructor_attributes():
    p = Pipeline("demo", steps=[Record()])
    assert list(vars(p)) == ["name", "steps", "store", "state", "deleted", "child_pipelines", "id", "log",
                             "parent_id", "start_date"]
    assert p.state is PipelineState.IDLE and p.deleted is False and p.child_pipelines == []
    assert p.log.name == "vorn_core.pipeline.demo"
    assert p.store.demo is p.store


def test_store_choice():
    given = Store()
    assert Pipeline("a", steps=[], store=given).store is given
    parent = Store()
    parent.x = 1
    p = Pipeline("b", steps=[], inherit_store=parent)
    assert p.store is not parent and p.store.x == 1

    class Preset(Pipeline):
        def __init__(self):
            self.store = given
            super().__init__("Preset", steps=[])

    p = Preset()
    assert p.store is given and given.preset is given


def test_successful_run_logs_and_states(caplog):
    caplog.set_level(logging.INFO)
    p = Pipeline("demo", steps=[Record("a"), NoInit()])
    assert p.run() is None
    assert p.state is PipelineState.COMPLETE
    assert p.store.seen == ["a"] and p.store.ran is True
    assert isinstance(p.start_date, datetime) and p.start_date.tzinfo is None
    assert [m for _, _, m in messages(caplog)] == [
        "Starting pipeline",
        "Start step <Step: Record>",
        "Completed step <Step: Record>",
        "Start step <Step: NoInit>",
        "Completed step <Step: NoInit>",
        "Completed pipeline",
    ]


def test_failing_step(caplog):
    caplog.set_level(logging.INFO)
    p = Pipeline("demo", steps=[Record(), Fail(), Record("never")])
    assert p.run() is None
    assert p.state is PipelineState.FAILED
    assert p.store.seen == ["r"]
    msgs = [m for _, _, m in messages(caplog)]
    assert msgs == [
        "Starting pipeline",
        "Start step <Step: Record>",
        "Completed step <Step: Record>",
        "Start step <Step: Fail>",
        "Execution failed.",
        "x",
    ]
    last = caplog.records[-1]
    assert last.levelname == "ERROR" and last.exc_info[0] is ValueError
    assert "raise ValueError" in caplog.text  # the real traceback


def test_empty_steps_raise_before_anything(caplog):
    caplog.set_level(logging.INFO)
    p = Pipeline("demo", steps=[])
    with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
        p.run()
    assert p.state is PipelineState.IDLE and p.start_date is None and caplog.records == []


def test_interrupt_passes_through_and_leaves_running():
    p = Pipeline("demo", steps=[Interrupt()])
    with pytest.raises(KeyboardInterrupt):
        p.run()
    assert p.state is PipelineState.RUNNING


def test_failed_phase_fails_only_itself(caplog):
    caplog.set_level(logging.INFO)
    phase = Pipeline("inner", steps=[Fail()])
    parent = Pipeline("outer", steps=[phase, Record("after")])
    parent.run()
    assert phase.state is PipelineState.FAILED and parent.state is PipelineState.COMPLETE
    assert parent.store.seen == ["after"]
    assert ("vorn_core.pipeline.outer", "INFO", "Completed Phase inner") in messages(caplog)
    assert ("vorn_core.pipeline.inner", "ERROR", "Execution failed.") in messages(caplog)


def test_phase_without_steps_fails_parent(caplog):
    caplog.set_level(logging.INFO)
    phase = Pipeline("inner")
    parent = Pipeline("outer", steps=[phase, Record()])
    parent.run()
    assert parent.state is PipelineState.FAILED and phase.state is PipelineState.IDLE
    assert [m for _, _, m in messages(caplog)][-3:] == ["Start Phase inner", "Execution failed.",
                                                        "Pipeline must define steps"]
    assert not hasattr(parent.store, "seen")


def test_phase_takes_parent_store_and_ids():
    own = Store()
    inner = Pipeline("inner", steps=[Record()])
    keeps = Pipeline("keeps", steps=[Record()], store=own)
    keeps.parent_id = 3
    nested = Pipeline("nested", steps=[Record()])
    keeps.steps.append(nested)
    parent = Pipeline("outer", steps=[inner, keeps])
    parent.id = 7
    parent.run()
    assert inner.store is parent.store and keeps.store is parent.store
    assert (inner.parent_id, keeps.parent_id, nested.parent_id) == (7, 3, 3)
    assert parent.store.seen == ["r", "r", "r"]


def test_delete_and_undelete(caplog):
    caplog.set_level(logging.INFO)
    root, a, b, grandchild = (Pipeline(n, steps=[]) for n in ("root", "a", "b", "g"))
    for p, i in ((root, 1), (a, 2), (b, 3), (grandchild, 4)):
        p.id = i
    root.child_pipelines = [a, b]
    b.child_pipelines = [grandchild]
    root.delete()
    assert all(p.deleted for p in (root, a, b, grandchild))
    warnings = [(n, m) for n, lvl, m in messages(caplog) if lvl == "WARNING"]
    assert warnings == [("vorn_core.pipeline.b", "Also deleted child pipelines: g"),
                        ("vorn_core.pipeline.root", "Also deleted child pipelines: a, b")]
    assert root.undelete(4) is grandchild
    assert grandchild.deleted is False and root.deleted and a.deleted and b.deleted
    assert root.undelete(99) is None
    assert Pipeline("x", steps=[]).undelete(None).name == "x"


def test_repr():
    inner = Pipeline("inner", steps=[Record()])
    p = Pipeline("demo", steps=[Record(), inner, NoInit()])
    assert repr(p) == "<Pipeline [demo]: <Step: Record>-><Pipeline [inner]: <Step: Record>>-><Step: NoInit>>"
    with pytest.raises(TypeError):
        repr(Pipeline("none"))


def test_cycles_and_deep_nesting_raise_recursion_error(fresh_python):
    # in a fresh interpreter: before the guards these overflowed the C stack
    code = """
import logging
from vorn_core import Pipeline, PipelineState, Step

failures = []
class Seen(logging.Handler):
    def emit(self, record):
        if record.exc_info:
            failures.append(record.exc_info[0].__name__)
logging.getLogger("vorn_core").addHandler(Seen())
logging.getLogger("vorn_core").propagate = False

class Ok(Step):
    def execute(self, log, pipeline):
        pass

def raises_recursion(call):
    try:
        call()
    except RecursionError:
        return True
    return False

own = Pipeline("own", None)
own.steps = [own]
own.run()
a, b = Pipeline("a", None), Pipeline("b", None)
a.steps, b.steps = [b], [a]
a.run()
nested = [Pipeline("n%d" % i, None) for i in range(30000)]
for outer, inner in zip(nested, nested[1:]):
    outer.steps = [inner]
nested[-1].steps = [Ok()]
nested[0].run()
print(sorted(set(failures)), nested[0].state is PipelineState.COMPLETE, nested[-1].state is PipelineState.IDLE)
child = Pipeline("child", [Ok()])
child.child_pipelines.append(child)
print(raises_recursion(lambda: repr(own)), raises_recursion(child.delete),
      raises_recursion(lambda: child.undelete("x")), repr(Pipeline("fine", [Ok()])))
"""
    assert fresh_python(code).splitlines() == [
        "['RecursionError'] True True", "True True True <Pipeline [fine]: <Step: Ok>>"]


class Renamed(Step):
    def execute(self, log, pipeline):
        self.label = "after"

    def __str__(self):
        return "<Step: %s>" % getattr(self, "label", "before")


def test_completed_step_line_shows_the_step_after_execute(caplog):
    caplog.set_level(logging.INFO)
    Pipeline("demo", steps=[Renamed()]).run()
    lines = [m for _, _, m in messages(caplog)]
    assert "Start step <Step: before>" in lines and "Completed step <Step: after>" in lines


def test_undelete_compares_with_equality_only():
    nan = float("nan")
    p = Pipeline("p", steps=[])
    p.id = nan
    p.deleted = True
    assert p.undelete(nan) is None and p.deleted is True


class Raises:
    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [ValueError("no truth"), KeyboardInterrupt()])
@pytest.mark.parametrize("where", ["store", "inherit_store"])
def test_store_truth_test_that_raises_reaches_the_caller(where, exc):
    with pytest.raises(type(exc)):
        Pipeline("x", [], **{where: Raises(exc)})


def test_array_as_store_is_refused_by_its_truth_test():
    import numpy as np
    with pytest.raises(ValueError, match="truth value"):
        Pipeline("x", [], store=np.array([1, 2]))


@pytest.mark.parametrize("exc", [ValueError("no truth"), KeyboardInterrupt()])
def test_phase_parent_id_truth_test_that_raises(exc):
    inner = Pipeline("inner", steps=[Record()])
    inner.parent_id = Raises(exc)
    outer = Pipeline("outer", steps=[inner])
    if isinstance(exc, Exception):
        outer.run()
        assert outer.state is PipelineState.FAILED
    else:
        with pytest.raises(KeyboardInterrupt):
            outer.run()


def test_step_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        Step()

    class Incomplete(Step):
        pass

    with pytest.raises(TypeError, match="abstract"):
        Incomplete()


def test_non_string_name_raises():
    with pytest.raises(AttributeError):
        Pipeline(5, steps=[])


def test_pickle_round_trip():
    p = Pipeline("demo", steps=[Record("a")])
    p.run()
    q = pickle.loads(pickle.dumps(p))
    assert q.state is PipelineState.COMPLETE and q.store.seen == ["a"] and q.store.demo is q.store
    assert pickle.loads(pickle.dumps(PipelineState.FAILED)) is PipelineState.FAILED
    assert pickle.loads(pickle.dumps(Record("z"))).tag == "z"


def test_logging_configured_at_import(fresh_python):
    code = (
        "import logging, sys\n"
        "import vorn_core\n"
        "root = logging.getLogger()\n"
        "assert root.level == logging.INFO\n"
        "assert [h.stream for h in root.handlers] == [sys.stdout]\n"
        "from vorn_core import Pipeline, Step\n"
        "class S(Step):\n"
        "    def execute(self, log, pipeline): pass\n"
        "Pipeline('p', steps=[S()]).run()\n"
    )
    assert fresh_python(code).splitlines()[0] == "INFO:vorn_core.pipeline.p:Starting pipeline"


def test_existing_logging_configuration_is_kept(fresh_python):
    code = (
        "import logging, sys\n"
        "handler = logging.StreamHandler(sys.stderr)\n"
        "root = logging.getLogger()\n"
        "root.addHandler(handler)\n"
        "root.setLevel(logging.WARNING)\n"
        "import vorn_core\n"
        "assert root.handlers == [handler] and root.level == logging.WARNING\n"
    )
    fresh_python(code)
