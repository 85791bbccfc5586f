// vorn_core.pipelines: gathers the pipelines and the steps into one namespace.
#include "../py/binding.hpp"

namespace vorn {
namespace {

void body(py::module_ m) {
    const std::vector<std::pair<const char*, std::vector<const char*>>> imports = {
        {"vorn_core.pipelines.data_pipeline", {"DataPipeline"}},
        {"vorn_core.pipelines.debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"}},
        {"vorn_core.pipelines.identify_pipeline", {"IdentifyBiasedSegmentPipeline"}},
        {"vorn_core.pipelines.repair_pipeline", {"RepairSegmentPipeline"}},
        {"vorn_core.pipelines.evaluate_debias_pipeline", {"EvaluateDebiasPipeline"}},
        {"vorn_core.pipelines.steps",
         {"CalculateMetricsStep", "FitModelStep", "FitSegmentStep", "GetGroupLabelStep", "RankBiasedSegmentsStep",
          "CalculateRepairedMetricsStep", "FitRepairedModelStep", "ResampleBiasedSegmentsStep",
          "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "make_repaired_dataset", "resample_group",
          "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
          "ProfilerStep", "ProtectedStatsStep"}},
    };
    for (auto& [module, names] : imports)
        for (const char* n : names) m.attr(n) = import_from(module, n);

    py::list all;
    for (const char* n :
         {"DataPipeline", "DebiasPipeline", "IdentifyBiasedSegmentPipeline", "RepairSegmentPipeline", "FitModelStep",
          "CalculateMetricsStep", "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep",
          "ResampleBiasedSegmentsStep", "resample_group", "make_repaired_dataset", "ResampleUnbiasedSegmentsStep",
          "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
          "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
          "ProfilerStep", "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline"})
        all.append(n);
    m.attr("__all__") = all;
}

ModuleRegistrar reg("vorn_core.pipelines", body, true);

}  // namespace
}  // namespace vorn
