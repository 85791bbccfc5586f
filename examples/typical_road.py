"""The typical road so far: a pipeline of user-written steps with a nested phase."""
import vorn_core
from vorn_core import Pipeline, Step


class LoadNumbers(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.numbers = list(range(10))
        log.info("loaded %d numbers", len(pipeline.store.numbers))


class Total(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.total = sum(pipeline.store.numbers)


phase = Pipeline("summing", steps=[Total()])
pipeline = Pipeline("demo", steps=[LoadNumbers(), phase])
pipeline.run()
print(pipeline)
print("state:", pipeline.state, "total:", pipeline.store.total, "version:", vorn_core.__version__)
