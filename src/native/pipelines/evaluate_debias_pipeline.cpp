// vorn_core.pipelines.evaluate_debias_pipeline: the identification again on a
// repaired dataset, to compare the issues before and after repair.
#include "placeholder.hpp"

namespace vorn {
namespace {

void body(py::module_ m) {
    define_placeholder_pipeline(m, "EvaluateDebiasPipeline",
                                "Pipeline that runs the identification again on a repaired dataset.");
}

ModuleRegistrar reg("vorn_core.pipelines.evaluate_debias_pipeline", body);

}  // namespace
}  // namespace vorn
