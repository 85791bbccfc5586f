// Steps of the debias and evaluation pipelines: refit on a repaired dataset,
// its metrics, and the prediction changes against a baseline.
#include "steps.hpp"

#include "../../metrics.hpp"

namespace vorn::steps {
namespace {

// The message fit_repaired_model_execute logs when the store has no repaired_datasets attribute;
// the step then returns without fitting.
constexpr const char* kNoRepairedDatasets =
    "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep";
// Raised as an IndexError by pipeline_change_stats_execute before any comparison metric runs, so
// the store gets no partial results.
constexpr const char* kLengthsDiffer =
    "The length of the array with model predictions for the baseline pipeline validation dataset is different than "
    "the length of the array with model predictions for the pipeline validation dataset. The two arrays with "
    "predictions cannot be compared";

// The repaired dataset a step works on: the one at `repaired_dataset_index`
// (list indexing, so 0 is the first and -1 the last), else the one whose id is
// `repaired_dataset_id`, else the last one. An empty handle when the list is
// empty and no dataset was asked for.
py::object chosen_dataset(py::handle step, py::handle datasets) {
    // An index takes precedence: when both an index and an id are set, the id is never read. An
    // index past the end fails in the list's own indexing.
    py::object index = step.attr("repaired_dataset_index");
    if (!index.is_none()) return datasets[index];
    py::object wanted = step.attr("repaired_dataset_id");
    if (!wanted.is_none()) {
        // a Dataset's id is a UUID; its text form is accepted too
        py::str wanted_text(wanted);
        for (py::handle d : datasets) {
            py::object id = d.attr("id");
            // Each dataset is tried twice: its id object against `wanted`, then the two text
            // forms. A UUID and its string both match. A negative result means the comparison
            // itself raised, and that error is rethrown.
            int same = PyObject_RichCompareBool(id.ptr(), wanted.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (!same) {
                same = PyObject_RichCompareBool(py::str(id).ptr(), wanted_text.ptr(), Py_EQ);
                if (same < 0) throw py::error_already_set();
            }
            // The first match wins, so with duplicate ids the earliest dataset in the list is
            // used.
            if (same) return py::reinterpret_borrow<py::object>(d);
        }
        // An id that matches nothing is an error. An empty list with no index or id asked for is
        // not: it gives the empty handle below.
        raise(PyExc_ValueError, "No repaired dataset with id " + std::string(wanted_text) + " in the pipeline store");
    }
    // The empty (falsy) py::object tells both callers to end the step without doing anything.
    if (py::len(datasets) == 0) return py::object();
    return datasets[py::int_(-1)];
}

py::object fit_repaired_model_execute(Args& a) {
    py::handle self = a[ExecuteKwargsArgs::self], log = a[ExecuteKwargsArgs::log],
               pipeline = a[ExecuteKwargsArgs::pipeline];
    py::object store = pipeline.attr("store");
    py::object missing;
    // `missing` receives what log_failure reports when the store lacks the attribute, in which
    // case `datasets` is empty.
    py::object datasets = attr_or_missing(store, "repaired_datasets", &missing);
    if (!datasets) {
        log_failure(log, kNoRepairedDatasets, missing);
        return py::none();
    }
    py::object dataset = chosen_dataset(self, datasets);
    if (!dataset) return py::none();
    // The pipeline's own model is trained on the chosen dataset's training rows. fit_or_refit also
    // receives the step itself.
    py::object model = pipeline.attr("get_model")();
    fit_or_refit(self, log, model, dataset.attr("x_train"), dataset.attr("y_train"));
    return py::none();
}

py::object calculate_repaired_metrics_execute(Args& a) {
    py::handle self = a[ExecuteKwargsArgs::self], log = a[ExecuteKwargsArgs::log],
               pipeline = a[ExecuteKwargsArgs::pipeline];
    py::object store = pipeline.attr("store");
    // Unlike the fit step, a store without repaired_datasets ends this step silently, with nothing
    // logged.
    py::object datasets = attr_or_missing(store, "repaired_datasets");
    if (!datasets) return py::none();
    py::object dataset = chosen_dataset(self, datasets);
    if (!dataset) return py::none();
    // A pred given at construction is kept. Otherwise the predictions on the chosen validation
    // rows are stored on the step, so a later execute reuses them as they are.
    if (self.attr("pred").is_none())
        self.attr("pred") = pipeline.attr("model").attr("predict")(dataset.attr("x_valid"));

    // every distinct metric once: the pipeline's first, then the step's own
    py::list metrics;
    // Duplicates are found by hash and equality. Pipeline metrics [a, b] and step metrics [b, c]
    // give [a, b, c].
    py::set seen;
    for (py::object source : {pipeline.attr("metrics"), self.attr("step_metrics")}) {
        for (py::handle metric : source) {
            // PySet_Contains returns -1 when the check raised, for example on an unhashable
            // metric; that error is rethrown.
            int known = PySet_Contains(seen.ptr(), metric.ptr());
            if (known < 0) throw py::error_already_set();
            if (known) continue;
            seen.add(metric);
            metrics.append(metric);
        }
    }

    // the package's metrics on these arrays share one counting pass
    metrics::SharedCounts shared;
    for (py::handle metric : metrics) {
        // the bias parameters are read for each call
        auto keywords = [&] {
            return metric_keywords(py::handle(), self.attr("pred"), dataset.attr("y_valid"),
                                   dataset.attr("protected_valid"), store.attr("bias_params"));
        };
        // The three results of one metric go to three parallel store lists, so position i in
        // computed_metrics, diff_metrics and protected_metrics refers to the same metric. The
        // lists are only appended to, so repeated executes accumulate.
        py::object overall = shared.call(metric, py::handle(), keywords());
        py::object difference = shared.call(global("metric_diff"), metric, keywords());
        py::object per_group = shared.call(global("metric_protected"), metric, keywords());
        store.attr("computed_metrics").attr("append")(overall);
        store.attr("diff_metrics").attr("append")(difference);
        store.attr("protected_metrics").attr("append")(per_group);
        log.attr("info")("dataset_metric", overall);
        log.attr("info")("diff_metric", difference);
        log.attr("info")("protected_metric", per_group);
    }
    return py::none();
}

// `body()`, returning false when it raised AttributeError.
template <class Body>
bool unless_attribute_error(Body&& body) {
    try {
        body();
        return true;
    } catch (py::error_already_set& e) {
        // Only AttributeError is absorbed. Anything `body` did before raising it stays done, and
        // every other error propagates.
        if (!e.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

// The model of `owner`, trained on `dataset`'s training rows when unfitted.
bool fitted_model(py::handle owner, py::handle dataset, py::handle log, const char* message, py::object& model) {
    // `model` is assigned inside the body. When this returns false, `model` may or may not be set,
    // so callers return without using it.
    return unless_attribute_error([&] {
        model = owner.attr("get_model")();
        if (!py::bool_(model.attr("model_fitted"))) {
            log.attr("info")(message);
            model.attr("fit")(dataset.attr("x_train"), dataset.attr("y_train"));
        }
    });
}

py::object pipeline_change_stats_execute(Args& a) {
    py::handle self = a[ExecuteKwargsArgs::self], log = a[ExecuteKwargsArgs::log],
               pipeline = a[ExecuteKwargsArgs::pipeline];
    py::object store = pipeline.attr("store");
    py::object datasets = store.attr("repaired_datasets");
    // This step always compares against the last repaired dataset and has no index or id of its
    // own.
    if (py::len(datasets) == 0) return py::none();
    py::object repaired = datasets[py::int_(-1)];

    py::object model;
    // A pipeline whose model lookup or fitting raises AttributeError ends the step with nothing
    // stored.
    if (!fitted_model(pipeline, repaired, log, "Fitting model on the repaired dataset", model)) return py::none();
    py::object predf = model.attr("predict")(repaired.attr("x_valid"));

    py::object baseline = self.attr("baseline_pipeline"), baseline_dataset;
    // With the default baseline_pipeline of None, reading None.store raises AttributeError, so the
    // step returns quietly.
    if (!unless_attribute_error([&] { baseline_dataset = baseline.attr("store").attr("dataset"); })) return py::none();
    py::object baseline_model;
    if (!fitted_model(baseline, baseline_dataset, log, "Fitting model on the baseline pipeline dataset",
                      baseline_model))
        return py::none();
    // These are the baseline model's predictions on the baseline's own validation rows. They are
    // compared position by position with predf, and only their lengths are checked.
    py::object predi = baseline_model.attr("predict")(baseline_dataset.attr("x_valid"));

    // For example, 200 repaired predictions against 180 baseline predictions raise here.
    if (py::len(predf) != py::len(predi)) raise(PyExc_IndexError, kLengthsDiffer);

    for (py::handle metric : self.attr("metrics")) {
        // The store's bias parameters are read again for each metric.
        py::object bias_params = store.attr("bias_params");
        // Metrics are called with keyword arguments only, so each must accept predi, predf and
        // both outcome labels by name.
        py::object result = metric(py::arg("predi") = predi, py::arg("predf") = predf,
                                   py::arg("positive_outcome_label") = bias_params.attr("positive_outcome_label"),
                                   py::arg("negative_outcome_label") = bias_params.attr("negative_outcome_label"));
        store.attr("compared_pred_metrics").attr("append")(result);
        log.attr("info")("compare pipeline predictions", result);
    }
    return py::none();
}

}  // namespace

// With both the index and the id left at None, execute fits on the last repaired dataset; refit
// defaults to true.
void define_fit_repaired_model_step(py::module_ m) {
    define_step_class(m, {.name = "FitRepairedModelStep",
                          .doc = "Fit the model to a repaired dataset in the pipeline store.",
                          .init_params = {arg("repaired_dataset_index").none(), arg("repaired_dataset_id").none(),
                                          arg("refit").d(py::bool_(true))},
                          .execute_params = ExecuteKwargsArgs::params(),
                          .execute = fit_repaired_model_execute});
}

void define_calculate_repaired_metrics_step(py::module_ m) {
    // pred defaults to None, so the first execute computes the predictions and caches them on the
    // step.
    define_step_class(m, {.name = "CalculateRepairedMetricsStep",
                          .init_params = {arg("repaired_dataset_index").none(), arg("repaired_dataset_id").none(),
                                          arg("pred").none(), arg("step_metrics").d(py::list()).t(m.attr("List"))},
                          .execute_params = ExecuteKwargsArgs::params(),
                          .execute = calculate_repaired_metrics_execute});
}

void define_calculate_pipeline_change_stats_step(py::module_ m) {
    // A new default list is built on each registration, holding only predictions_changed.
    py::list metrics;
    metrics.append(m.attr("predictions_changed"));
    define_step_class(m, {.name = "CalculatePipelineChangeStatsStep",
                          // the run of nine blanks and the blank before the line break belong to the text
                          .doc = R"( Summarize changes in predictions for the validation dataset between a         )"
                                 R"(baseline_pipeline and a pipeline with a repaired dataset. )"
                                 R"(
    )",
                          .init_params = {arg("baseline_pipeline").none(), arg("metrics").d(metrics).t(m.attr("List"))},
                          .execute_params = ExecuteKwargsArgs::params(),
                          .execute = pipeline_change_stats_execute});
}

}  // namespace vorn::steps
