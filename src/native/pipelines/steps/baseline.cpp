// The baseline steps of a data pipeline: fit the model, compute the metrics.
#include "steps.hpp"

#include "../../metrics.hpp"

namespace vorn::steps {
namespace {

// The model comes from the pipeline at each execute, and the data from the step's own x and y.
// fit_or_refit decides, with `refit`, whether to fit again.
py::object fit_model_execute(Args& a) {
    using A = ExecuteKwargsArgs;
    py::handle self = a[A::self], log = a[A::log], pipeline = a[A::pipeline];
    py::object model = pipeline.attr("get_model")();
    fit_or_refit(self, log, model, self.attr("x"), self.attr("y"));
    return py::none();
}

// Metrics without an overall value, and metrics without a group difference.
bool named_one_of(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// For example, equal_opportunity has no overall value, so it is left out of `computed_metrics` but
// still gets a protected result.
bool has_overall(const std::string& name) {
    return !named_one_of(name, {"equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"});
}

bool has_difference(const std::string& name) {
    return !named_one_of(name, {"accuracy", "true_pos_rate", "true_neg_rate"});
}

// A metric object without `__name__` makes this raise AttributeError.
std::string name_of(py::handle metric) { return py::str(metric.attr("__name__")); }

py::object calculate_metrics_execute(Args& a) {
    using A = ExecuteKwargsArgs;
    py::handle self = a[A::self], log = a[A::log], pipeline = a[A::pipeline];
    // Predictions are written back onto the step, so a second execute reuses them instead of
    // predicting again.
    if (self.attr("pred").is_none()) self.attr("pred") = pipeline.attr("model").attr("predict")(self.attr("x"));

    // the seven keywords come from the step's attributes at each call
    auto keywords = [&] {
        return metric_keywords(py::handle(), self.attr("pred"), self.attr("label"), self.attr("protected"),
                               self.attr("bias_params"));
    };

    // the package's metrics on these arrays share one counting pass
    metrics::SharedCounts shared;
    py::list overall, protected_results, differences;
    // Every metric gets a protected result, in the order of `self.metrics`. With [accuracy,
    // equal_opportunity], overall holds accuracy only and protected holds both.
    for (py::handle metric : self.attr("metrics")) {
        if (has_overall(name_of(metric))) overall.append(shared.call(metric, py::handle(), keywords()));
        protected_results.append(shared.call(global("metric_protected"), metric, keywords()));
    }
    // Continuing that example, differences holds equal_opportunity only, since accuracy has no
    // group difference.
    for (py::handle metric : self.attr("metrics")) {
        if (has_difference(name_of(metric))) differences.append(shared.call(global("metric_diff"), metric, keywords()));
    }

    // extend in place: the lists may belong to an ancestor store
    py::object store = pipeline.attr("store");
    // All three lists are extended only after every metric has been computed, so an error part way
    // through leaves the store unchanged.
    store.attr("computed_metrics").attr("extend")(overall);
    store.attr("protected_metrics").attr("extend")(protected_results);
    store.attr("diff_metrics").attr("extend")(differences);

    log.attr("info")("computed dataset metrics");
    log.attr("info")("computed dataset protected metrics");
    log.attr("info")("computed the difference between metrics for privileged and unprivileged groups");
    return py::none();
}

}  // namespace

void define_fit_model_step(py::module_ m) {
    // `refit` defaults to true.
    define_step_class(m, {.name = "FitModelStep",
                          .doc = "Step for training the model",
                          .init_params = {arg("x"), arg("y"), arg("refit").d(py::bool_(true))},
                          .execute_params = ExecuteKwargsArgs::params(),
                          .execute = fit_model_execute});
}

void define_calculate_metrics_step(py::module_ m) {
    py::list metrics;
    metrics.append(m.attr("true_pos_rate"));
    // When no metrics are given, true_pos_rate is the only default.
    define_step_class(
        m, {.name = "CalculateMetricsStep",
            .init_params = {arg("x").none(), arg("pred").none(), arg("label").none(), arg("protected").none(),
                            arg("bias_params").none(), arg("metrics").d(metrics).t(m.attr("List"))},
            .execute_params = ExecuteKwargsArgs::params(),
            .execute = calculate_metrics_execute});
}

}  // namespace vorn::steps
