// vorn_core.pipelines.debias_pipeline: identification and repair as phases,
// then a refit on the repaired data.
#include "placeholder.hpp"

namespace vorn {
namespace {

void body(py::module_ m) {
    define_placeholder_pipeline(m, "DebiasPipeline",
                                "Pipeline that identifies and repairs biased segments of a data pipeline's data.");

    ClassBuilder cb(m, "EvaluateSourcesBiasStep");
    cb.doc(" Apply an identify method on a repaired dataset");
    cb.method("execute", {arg("self"), arg("log"), arg("pipeline"), starstar("kwargs")}, [](Args&) -> py::object {
        raise(PyExc_NotImplementedError, "EvaluateSourcesBiasStep.execute is not available yet");
    });
    cb.build(py::make_tuple(import_from("vorn_core.pipeline", "Step")));
}

ModuleRegistrar reg("vorn_core.pipelines.debias_pipeline", body);

}  // namespace
}  // namespace vorn
