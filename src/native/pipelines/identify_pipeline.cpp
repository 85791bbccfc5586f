// vorn_core.pipelines.identify_pipeline: segments the training rows and finds
// the biased segments.
#include "placeholder.hpp"

namespace vorn {
namespace {

void body(py::module_ m) {
    define_placeholder_pipeline(m, "IdentifyBiasedSegmentPipeline",
                                "Pipeline segments the training dataset and evaluates every segment for bias.");
}

ModuleRegistrar reg("vorn_core.pipelines.identify_pipeline", body);

}  // namespace
}  // namespace vorn
