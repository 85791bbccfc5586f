// vorn_core.pipelines.steps: every step class of the package and the helpers
// the steps use. module.cpp binds the imports and runs the definitions below in
// module order; each step family lives in its own file.
#pragma once

#include "../../py/binding.hpp"

#include <string>
#include <vector>

namespace vorn::steps {

// A step class: single base `Step`, an optional docstring, a constructor that
// stores every argument unchanged under its own name (or the one `Param::as`
// gives), and `execute`.
struct StepClass {
    const char* name;
    const char* doc = nullptr;
    std::vector<Param> init_params;     // after self
    std::vector<Param> execute_params;  // a signature's, self included
    Impl execute;
    py::object execute_returns;  // empty: no return annotation
};

py::object define_step_class(py::module_ m, StepClass spec);

// `execute(self, log, pipeline, **kwargs)` and `execute(self, log, pipeline)`.
VORN_SIGNATURE(ExecuteKwargsArgs, (self), (log), (pipeline), (kwargs, .starstar()));
VORN_SIGNATURE(ExecutePlainArgs, (self), (log), (pipeline));

// The keywords of a metric call: `metric` (when given), `pred`, `label`,
// `protected` and the four group and outcome values of `bias_params`.
py::dict metric_keywords(py::handle metric, py::handle pred, py::handle label, py::handle protected_values,
                         py::handle bias_params);

// The fit rule of the model steps: fit an unfitted model ("Fitting model"),
// refit a fitted one ("Refitting model") only when the step's `refit` is true.
void fit_or_refit(py::handle step, py::handle log, py::handle model, py::handle x, py::handle y);

// A result written only when it is not empty: an empty one removes the
// step's own earlier value, so a stale result is never read as current.
void store_unless_empty(py::handle store, const char* field, py::handle value);

// The thresholds list of the store chain, created in the store when no store
// of the chain holds one.
py::object thresholds_of(py::handle store);

// `log.exception(message)` inside an `except` of `e`: the record carries e's traceback.
void log_failure(py::handle log, const char* message, py::error_already_set& e);
void log_failure(py::handle log, const char* message, py::handle exception);

// Definitions, in module order.
void define_fit_model_step(py::module_ m);
void define_calculate_metrics_step(py::module_ m);
void define_get_group_label_step(py::module_ m);
void define_generate_cluster_labels(py::module_ m);
void define_fit_segment_step(py::module_ m);
void define_rank_biased_segments_step(py::module_ m);
void define_resample_biased_segments_step(py::module_ m);
void define_resample_unbiased_segments_step(py::module_ m);
void define_resample_group(py::module_ m);
void define_make_repaired_dataset(py::module_ m);
void define_resample_custom_segments_step(py::module_ m);
void define_fit_repaired_model_step(py::module_ m);
void define_calculate_repaired_metrics_step(py::module_ m);
void define_calculate_pipeline_change_stats_step(py::module_ m);
void define_binning_step(py::module_ m);
void define_make_binned_dataset(py::module_ m);
void define_nearest_neighbors_step(py::module_ m);
void define_profiler_step(py::module_ m);
void define_protected_stats_step(py::module_ m);

}  // namespace vorn::steps
