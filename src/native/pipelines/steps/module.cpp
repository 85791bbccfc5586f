// vorn_core.pipelines.steps: imports, then the step classes and functions in
// their fixed order.
#include "steps.hpp"

namespace vorn::steps {
namespace {

// Keeps each argument under the attribute its parameter names.
Impl store_arguments(const std::vector<Param>& params) {
    std::vector<std::pair<size_t, std::string>> slots;  // (slot, attribute)
    for (size_t slot = 0; slot < params.size(); ++slot) {
        const Param& p = params[slot];
        // Every parameter but self gets a slot, stored under store_as when that is set and under
        // its name otherwise: NearestNeighborsStep's n_neighbors lands on self.nr_neighbors, while
        // scale_data keeps its own name.
        if (slot != SelfArgs::self) slots.emplace_back(slot, p.store_as.empty() ? p.name : p.store_as);
    }
    // The slot list moves into the closure, which serves as the __init__ body; it sets the
    // attributes in parameter order and returns None.
    return [slots = std::move(slots)](Args& a) -> py::object {
        for (auto& [slot, attribute] : slots) py::setattr(a[SelfArgs::self], attribute.c_str(), a[slot]);
        return py::none();
    };
}

// Binds library and package names as module attributes, which step code reads back by name, such
// as StandardScaler or np.
void body(py::module_ m) {
    import_names(m, "logging", {"Logger"});
    import_names(m, "typing", {"Callable", "List", "Type"});
    m.attr("np") = import("numpy");
    import_names(m, "pandas.core.frame", {"DataFrame"});
    import_names(m, "sklearn.cluster", {"KMeans"});
    import_names(m, "scipy.stats", {"entropy"});
    import_names(m, "sklearn.neighbors", {"NearestNeighbors"});
    import_names(m, "sklearn.preprocessing", {"StandardScaler"});
    m.attr("json") = import("json");
    m.attr("pd") = import("pandas");
    import_names(m, "vorn_core.metrics",
                 {"accuracy", "metric_diff", "predictions_changed", "true_pos_rate", "metric_protected"});
    import_names(m, "vorn_core.model", {"Model"});
    // Step must be bound before the step classes are defined, because define_step_class takes
    // m.attr("Step") as every class's base.
    import_names(m, "vorn_core.pipeline", {"Step"});
    import_names(m, "vorn_core.dataset", {"Dataset"});
    import_names(m, "vorn_core.utils", {"flag_biased_groups", "split_dataset"});

    // Each call adds one class or function to m, and the calls run in the order shown.
    define_fit_model_step(m);
    define_calculate_metrics_step(m);
    define_get_group_label_step(m);
    define_generate_cluster_labels(m);
    define_fit_segment_step(m);
    define_rank_biased_segments_step(m);
    define_resample_biased_segments_step(m);
    define_resample_unbiased_segments_step(m);
    define_resample_group(m);
    define_make_repaired_dataset(m);
    define_resample_custom_segments_step(m);
    define_fit_repaired_model_step(m);
    define_calculate_repaired_metrics_step(m);
    define_calculate_pipeline_change_stats_step(m);
    define_binning_step(m);
    define_make_binned_dataset(m);
    define_nearest_neighbors_step(m);
    define_profiler_step(m);
    define_protected_stats_step(m);
}

// Pairs the module's dotted name with body so the registrar can populate it.
ModuleRegistrar reg("vorn_core.pipelines.steps", body);

}  // namespace

// The __init__ parameters are SelfArgs' parameters followed by the spec's own, so self keeps slot
// SelfArgs::self, which store_arguments skips.
py::object define_step_class(py::module_ m, StepClass spec) {
    std::vector<Param> init = SelfArgs::params();
    for (auto& p : spec.init_params) init.push_back(std::move(p));
    // The store closure has to be built here, before init is moved into the __init__ method below.
    Impl store = store_arguments(init);

    ClassBuilder cb(m, spec.name);
    if (spec.doc) cb.doc(spec.doc);
    cb.method({.name = "__init__", .params = std::move(init), .impl = std::move(store)});
    cb.method({.name = "execute",
               .params = std::move(spec.execute_params),
               .returns = spec.execute_returns,
               .impl = std::move(spec.execute)});
    // The single base is the module's Step class, so build runs only after body has imported Step.
    return cb.build(py::make_tuple(m.attr("Step")));
}

// Fits when the model is not yet fitted, refits a fitted model only when the step's refit flag is
// true, and otherwise returns without calling fit; the log line names which of the two happens.
void fit_or_refit(py::handle step, py::handle log, py::handle model, py::handle x, py::handle y) {
    if (!py::bool_(model.attr("model_fitted"))) {
        log.attr("info")("Fitting model");
    } else if (py::bool_(step.attr("refit"))) {
        log.attr("info")("Refitting model");
    } else {
        return;
    }
    model.attr("fit")(x, y);
}

py::dict metric_keywords(py::handle metric, py::handle pred, py::handle label, py::handle protected_values,
                         py::handle bias_params) {
    py::dict kw;
    // A null handle leaves out the metric key entirely rather than passing None, so the callee's
    // own default applies.
    if (metric) kw["metric"] = metric;
    kw["pred"] = pred;
    kw["label"] = label;
    kw["protected"] = protected_values;
    // The outcome labels and the privileged and unprivileged values are read from bias_params on
    // every call.
    kw["positive_outcome_label"] = bias_params.attr("positive_outcome_label");
    kw["negative_outcome_label"] = bias_params.attr("negative_outcome_label");
    kw["privileged"] = bias_params.attr("privileged");
    kw["unprivileged"] = bias_params.attr("unprivileged");
    return kw;
}

// A result written only when it is not empty: an empty one removes the
// step's own earlier value, so a stale result is never read as current.
void store_unless_empty(py::handle store, const char* field, py::handle value) {
    if (truth(value)) {
        py::setattr(store, field, value);
        return;
    }
    delattr_if_present(store, field);
}

// The thresholds list of the store chain, created in the store when no store
// of the chain holds one.
py::object thresholds_of(py::handle store) {
    store.attr("set_default")("thresholds", py::list());
    return store.attr("thresholds");
}

// `log.exception(message)` inside an `except` of `e`: the record carries e's traceback.
void log_failure(py::handle log, const char* message, py::error_already_set& e) {
    // Hands the exception object held by e to the overload below.
    log_failure(log, message, exception_value(e));
}

void log_failure(py::handle log, const char* message, py::handle exception) {
    // Passing the exception as exc_info lets the log record carry its traceback.
    log.attr("exception")(message, py::arg("exc_info") = exception);
}

}  // namespace vorn::steps
