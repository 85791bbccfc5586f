"""Native Store and Pipeline against pure-Python classes written to the same behaviour.

Both variants run side by side in one process on the same inputs; the figures are
ratios native/python (below 1.0: the native one is faster).
"""
import logging
import timeit
from datetime import datetime, timezone

from vorn_core import Pipeline, PipelineState, Step, Store


class PyStore:
    __slots__ = ("_db", "_parent_store", "_pipeline_name")

    def __init__(self, parent_store=None):
        object.__setattr__(self, "_db", {})
        object.__setattr__(self, "_parent_store", parent_store)
        object.__setattr__(self, "_pipeline_name", None)

    def set_default(self, field, default_value):
        if not hasattr(self, field):
            setattr(self, field, default_value)

    def set_pipeline(self, pipeline):
        self._pipeline_name = pipeline.name.lower()

    def __setattr__(self, name, value):
        if name == "_pipeline_name":
            object.__setattr__(self, name, value)
        else:
            self._db[name] = value

    def __getattr__(self, name):
        if name == object.__getattribute__(self, "_pipeline_name"):
            return self
        db = object.__getattribute__(self, "_db")
        if name in db:
            return db[name]
        parent = object.__getattribute__(self, "_parent_store")
        if parent:
            return getattr(parent, name)
        raise AttributeError(name)

    def __delattr__(self, name):
        try:
            del self._db[name]
        except KeyError:
            raise AttributeError(name) from None


class PyPipeline:
    def __init__(self, name, steps=None, store=None, inherit_store=None):
        self.name = name
        self.steps = steps
        if store:
            self.store = store
        elif inherit_store:
            self.store = PyStore(parent_store=inherit_store)
        elif not hasattr(self, "store"):
            self.store = PyStore()
        self.store.set_pipeline(self)
        self.state = PipelineState.IDLE
        self.deleted = False
        self.child_pipelines = []
        self.id = None
        self.log = logging.getLogger("bench.python").getChild(name)
        self.parent_id = None
        self.start_date = None

    def init_steps(self):
        if not self.steps:
            raise NotImplementedError("Pipeline must define steps")

    def run(self):
        self.init_steps()
        self.log.info("Starting pipeline")
        self.start_date = datetime.now(timezone.utc).replace(tzinfo=None)
        self.state = PipelineState.RUNNING
        try:
            for step in self.steps:
                if isinstance(step, PyPipeline):
                    self.log.info("Start Phase " + step.name)
                    if not step.parent_id:
                        step.parent_id = self.parent_id if self.parent_id else self.id
                    step.store = self.store
                    step.run()
                    self.log.info("Completed Phase " + step.name)
                else:
                    self.log.info("Start step " + str(step))
                    step.execute(self.log, self)
                    self.log.info("Completed step " + str(step))
            self.state = PipelineState.COMPLETE
        except Exception as e:
            self.log.error("Execution failed.")
            self.log.exception(e)
            self.state = PipelineState.FAILED
            return
        self.log.info("Completed pipeline")


class Touch(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.counter = 1


def best(stmt, number, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def compare(label, native, python, number):
    # interleave the two variants so machine noise hits both alike
    n = p = float("inf")
    for _ in range(3):
        n = min(n, best(native, number))
        p = min(p, best(python, number))
    print(f"{label:<28} native {n * 1e9:9.1f} ns  python {p * 1e9:9.1f} ns  ratio {n / p:5.2f}")
    return n / p


def main():
    native, python = Store(), PyStore()
    for s in (native, python):
        s.hit = 1
    native_child, python_child = Store(parent_store=native), PyStore(parent_store=python)

    def miss(store):
        try:
            store.absent
        except AttributeError:
            pass

    compare("store hit", lambda: native.hit, lambda: python.hit, 200_000)
    compare("store hit through parent", lambda: native_child.hit, lambda: python_child.hit, 200_000)
    compare("store miss", lambda: miss(native), lambda: miss(python), 100_000)
    compare("store assignment", lambda: setattr(native, "x", 1), lambda: setattr(python, "x", 1), 200_000)

    logging.disable(logging.CRITICAL)
    try:
        np_ = Pipeline("bench", steps=[Touch(), Touch(), Touch()])
        pp = PyPipeline("bench", steps=[Touch(), Touch(), Touch()])
        compare("3-step pipeline run", np_.run, pp.run, 5_000)
    finally:
        logging.disable(logging.NOTSET)


if __name__ == "__main__":
    main()
