// vorn_core.pipelines: gathers the pipelines and the steps into one namespace.
#include "../py/binding.hpp"

namespace vorn {
namespace {

// Modules in import order, then the names in `__all__` order.
const PublicNames& public_names() {
    // The static table is built on first use and reused, so both calls in body see the same
    // object.
    static const PublicNames table = {
        .modules = {"vorn_core.pipelines.data_pipeline", "vorn_core.pipelines.debias_pipeline",
                    "vorn_core.pipelines.identify_pipeline", "vorn_core.pipelines.repair_pipeline",
                    "vorn_core.pipelines.evaluate_debias_pipeline", "vorn_core.pipelines.steps"},
        .exports = {
            {"DataPipeline", "vorn_core.pipelines.data_pipeline"},
            {"DebiasPipeline", "vorn_core.pipelines.debias_pipeline"},
            {"IdentifyBiasedSegmentPipeline", "vorn_core.pipelines.identify_pipeline"},
            {"RepairSegmentPipeline", "vorn_core.pipelines.repair_pipeline"},
            {"FitModelStep", "vorn_core.pipelines.steps"},
            {"CalculateMetricsStep", "vorn_core.pipelines.steps"},
            {"GetGroupLabelStep", "vorn_core.pipelines.steps"},
            {"FitSegmentStep", "vorn_core.pipelines.steps"},
            {"RankBiasedSegmentsStep", "vorn_core.pipelines.steps"},
            {"ResampleBiasedSegmentsStep", "vorn_core.pipelines.steps"},
            {"resample_group", "vorn_core.pipelines.steps"},
            {"make_repaired_dataset", "vorn_core.pipelines.steps"},
            {"ResampleUnbiasedSegmentsStep", "vorn_core.pipelines.steps"},
            {"ResampleCustomSegmentsStep", "vorn_core.pipelines.steps"},
            {"FitRepairedModelStep", "vorn_core.pipelines.steps"},
            {"CalculateRepairedMetricsStep", "vorn_core.pipelines.steps"},
            {"CalculatePipelineChangeStatsStep", "vorn_core.pipelines.steps"},
            {"BinningStep", "vorn_core.pipelines.steps"},
            {"make_binned_dataset", "vorn_core.pipelines.steps"},
            {"NearestNeighborsStep", "vorn_core.pipelines.steps"},
            {"ProfilerStep", "vorn_core.pipelines.steps"},
            {"ProtectedStatsStep", "vorn_core.pipelines.steps"},
            {"EvaluateSourcesBiasStep", "vorn_core.pipelines.debias_pipeline"},
            {"EvaluateDebiasPipeline", "vorn_core.pipelines.evaluate_debias_pipeline"},
        }};
    return table;
}

void body(py::module_ m) {
    // The names are imported before `__all__` is set from the same table, so every name in
    // `__all__` already exists on the module.
    import_public_names(m, public_names());
    set_all(m, public_names());
}

ModuleRegistrar reg("vorn_core.pipelines", body, true);

}  // namespace
}  // namespace vorn
