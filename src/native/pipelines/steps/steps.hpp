// vorn_core.pipelines.steps: every step class of the package and the helpers
// the steps use. module.cpp binds the imports and runs the definitions below in
// module order; each step family lives in its own file.
#pragma once

#include "../../py/binding.hpp"

#include <string>
#include <vector>

namespace vorn::steps {

// A step class: single base `Step`, an optional docstring, a constructor that
// stores every argument unchanged under its own name (or under `attrs`), and
// `execute`.
struct StepClass {
    const char* name;
    const char* doc = nullptr;
    std::vector<Param> init_params;  // after self
    std::vector<const char*> attrs;  // attribute per parameter; empty: the parameter names
    std::vector<Param> execute_params;  // after self
    Impl execute;
    py::object execute_returns;  // empty: no return annotation
};

py::object define_step_class(py::module_ m, StepClass spec);

// `execute(log, pipeline, **kwargs)` / `execute(log, pipeline)` parameter lists.
std::vector<Param> execute_with_kwargs();
std::vector<Param> execute_plain();

// The body of a step or function that comes with a later feature.
Impl not_built_yet(std::string what);

// Dataset(x_train=a[1], y_train=a[2], protected_train=a[3], x_valid=a[4],
// y_valid=a[5], protected_valid=a[6], col=a[7], history=a[0].history,
// name=a[8]): a dataset derived from the parent dataset a[0].
py::object derived_dataset(Args& a);

// A module-level name of the steps module, looked up at call time like a
// global of a function body.
py::object global(const char* name);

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
