// Steps of the debias and evaluation pipelines: refit on a repaired dataset,
// its metrics, and the prediction changes against a baseline.
#include "steps.hpp"

namespace vorn::steps {

void define_fit_repaired_model_step(py::module_ m) {
    define_step_class(m, {.name = "FitRepairedModelStep",
                          .doc = "Fit the model to a repaired dataset in the pipeline store.",
                          .init_params = {arg("repaired_dataset_index").none(), arg("repaired_dataset_id").none(),
                                          arg("refit").d(py::bool_(true))},
                          .execute_params = execute_with_kwargs(),
                          .execute = not_built_yet("FitRepairedModelStep.execute")});
}

void define_calculate_repaired_metrics_step(py::module_ m) {
    define_step_class(m, {.name = "CalculateRepairedMetricsStep",
                          .init_params = {arg("repaired_dataset_index").none(), arg("repaired_dataset_id").none(),
                                          arg("pred").none(), arg("step_metrics").d(py::list()).t(m.attr("List"))},
                          .execute_params = execute_with_kwargs(),
                          .execute = not_built_yet("CalculateRepairedMetricsStep.execute")});
}

void define_calculate_pipeline_change_stats_step(py::module_ m) {
    py::list metrics;
    metrics.append(m.attr("predictions_changed"));
    define_step_class(
        m, {.name = "CalculatePipelineChangeStatsStep",
            .doc = " Summarize changes in predictions for the validation dataset between a baseline pipeline\n"
                   "    and a pipeline with a repaired dataset.\n"
                   "    ",
            .init_params = {arg("baseline_pipeline").none(), arg("metrics").d(metrics).t(m.attr("List"))},
            .execute_params = execute_with_kwargs(),
            .execute = not_built_yet("CalculatePipelineChangeStatsStep.execute")});
}

}  // namespace vorn::steps
