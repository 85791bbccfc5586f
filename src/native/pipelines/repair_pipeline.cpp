// vorn_core.pipelines.repair_pipeline: repairs the training rows by resampling
// segments.
#include "placeholder.hpp"

namespace vorn {
namespace {

void body(py::module_ m) {
    define_placeholder_pipeline(m, "RepairSegmentPipeline", "Pipeline that repairs segments by resampling them.");
}

ModuleRegistrar reg("vorn_core.pipelines.repair_pipeline", body);

}  // namespace
}  // namespace vorn
