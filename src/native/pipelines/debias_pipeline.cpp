// vorn_core.pipelines.debias_pipeline: identification and repair as phases,
// then a refit on the repaired data; and the step that evaluates a debias run.
#include "common.hpp"

namespace vorn {
namespace {

// The shared defaults of the constructor, recognised so that each pipeline
// built without them gets its own.
Ref shared_model, shared_steps;

constexpr const char* kResultLists[] = {"repaired_datasets", "computed_metrics",      "protected_metrics",
                                        "diff_metrics",      "compared_pred_metrics", "thresholds"};

VORN_SIGNATURE(InitArgs, (self), (data_pipeline, .t(py::str("DataPipeline"))),
               (model, .d(shared_model.get()).t(m.attr("Model"))),
               (metrics, .d(list_of({m.attr("true_pos_rate")})).t(m.attr("List")[m.attr("Callable")])),
               (name, .d(py::str("DebiasPipeline"))), (steps, .d(shared_steps.get())),
               (identify_pipeline, .none().t(m.attr("Pipeline"))), (repair_pipeline, .none().t(m.attr("Pipeline"))),
               (store, .none().t(py::str("Store"))), (random_seed, .d(py::int_(4))));

py::object debias_init(Args& a) {
    py::handle self = a[InitArgs::self];
    py::object data_pipeline = a.obj(InitArgs::data_pipeline), model = a.obj(InitArgs::model);
    py::object metrics = a.obj(InitArgs::metrics), steps = a.obj(InitArgs::steps), store = a.obj(InitArgs::store);
    py::object identify = a.obj(InitArgs::identify_pipeline), repair = a.obj(InitArgs::repair_pipeline);
    // Pipelines built without a model or without steps get their own: a shared
    // default would carry one pipeline's fit or added steps into every other.
    if (model.is(shared_model.get())) model = global("DefaultRandomForestClassifier")();
    if (steps.is(shared_steps.get())) steps = py::list();

    self.attr("model") = model;
    self.attr("metrics") = metrics;
    self.attr("random_seed") = a[InitArgs::random_seed];
    self.attr("data_pipeline") = data_pipeline;
    self.attr("identify_pipeline") = identify;
    self.attr("repair_pipeline") = repair;
    if (!truth(store)) store = global("Store")(py::arg("parent_store") = data_pipeline.attr("store"));
    self.attr("store") = store;

    bool with_identify = truth(identify), with_repair = truth(repair);
    if (with_identify && with_repair) {
        steps = list_of({identify, repair, global("FitRepairedModelStep")(), global("CalculateRepairedMetricsStep")()});
    } else if (with_identify) {
        // the dataset of this moment: a later change of the store's dataset does not reach these steps
        py::object dataset = store.attr("dataset");
        py::object bias_params = store.attr("bias_params");
        py::object x_train = dataset.attr("x_train"), y_train = dataset.attr("y_train");
        py::object fit = global("FitModelStep")(x_train, y_train, py::arg("refit") = true);
        py::object measure = global("CalculateMetricsStep")(
            py::arg("x") = dataset.attr("x_valid"), py::arg("pred") = py::none(),
            py::arg("label") = dataset.attr("y_valid"), py::arg("protected") = dataset.attr("protected_valid"),
            py::arg("bias_params") = bias_params, py::arg("metrics") = metrics);
        steps = list_of({identify, fit, measure});
    } else if (with_repair) {
        steps = list_of({repair, global("FitRepairedModelStep")(), global("CalculateRepairedMetricsStep")()});
    }

    super_(self).attr("__init__")(py::arg("name") = a[InitArgs::name], py::arg("steps") = steps);
    for (const char* field : kResultLists) store.attr("set_default")(field, py::list());
    self.attr("parent_id") = data_pipeline.attr("id");
    if (truth(model.attr("model_fitted"))) self.attr("log").attr("warning")(kDataLeak);
    return py::none();
}

VORN_SIGNATURE(LookupArgs, (self), (name));

py::object segment_by_label(Args& a) {
    py::handle self = a[LookupArgs::self];
    return segment_rows(self, a[LookupArgs::name], [self] { return self.attr("store").attr("dataset"); });
}

VORN_SIGNATURE(ExecuteArgs, (self), (log), (pipeline));

// Whether a fit of `estimator` starts afresh, so that an unfitted copy refits
// as a copy of the fitted one would: a scikit-learn estimator of scikit-learn's
// own (its fit resets every fitted attribute) that holds no other estimator
// (a prefit part would be lost) and does not continue its last fit (warm_start).
bool refits_afresh(py::handle estimator) {
    py::object base = import("sklearn.base").attr("BaseEstimator");
    if (!py::isinstance(estimator, base)) return false;
    py::object module = py::type::handle_of(estimator).attr("__module__");
    if (!PyUnicode_Check(module.ptr())) return false;
    std::string name = module.cast<std::string>();
    if (name != "sklearn" && name.rfind("sklearn.", 0) != 0) return false;
    py::object params = estimator.attr("get_params")(py::arg("deep") = false);
    for (auto item : py::reinterpret_borrow<py::dict>(params)) {
        py::handle value = item.second;
        if (!PyType_Check(value.ptr()) && has_attr(value, VORN_STR("get_params"))) return false;
        if (equal(item.first, py::str("warm_start")) && truth(value)) return false;
    }
    return true;
}

// A copy of `model` for the evaluation's refit: the caller's model keeps its
// fit. When the wrapper's fit is Model's own and its estimator refits afresh,
// the estimator is copied unfitted (sklearn.base.clone) into a copy of the
// wrapper, whose model_fitted stays the caller's fitted estimator until the
// refit replaces it (before that it is only tested for truth: the data-leak
// warning, "Refitting model"). Anything else is deep-copied.
py::object copy_for_refit(py::handle model) {
    py::object deepcopy = global("copy").attr("deepcopy");
    py::handle type = py::type::handle_of(model);
    bool wrapper_fit = has_attr(type, VORN_STR("fit")) && type.attr("fit").is(global("Model").attr("fit"));
    if (!wrapper_fit || !has_attr(model, VORN_STR("model_architecture")) || !has_attr(model, VORN_STR("model_fitted")))
        return deepcopy(model);
    py::object estimator = model.attr("model_architecture");
    if (!refits_afresh(estimator)) return deepcopy(model);
    py::object fitted = model.attr("model_fitted");
    py::dict memo;
    memo[builtin("id")(estimator)] = import("sklearn.base").attr("clone")(estimator);
    py::object copy = deepcopy(model, memo);
    if (fitted.is(estimator)) copy.attr("model_fitted") = fitted;
    return copy;
}

// EvaluateSourcesBiasStep.execute: a new data pipeline on the first repaired
// dataset, the identification again on it, and its results copied over.
py::object evaluate_sources_execute(Args& a) {
    py::handle pipeline = a[ExecuteArgs::pipeline];
    py::object debias = pipeline.attr("debias_pipeline");
    py::object repaired = debias.attr("store").attr("repaired_datasets")[py::int_(0)];

    // The models are fitted as copies: the caller's baseline and debiased
    // models keep the fits that their own pipelines gave them. (Read one by
    // one: the order of the reads is the order in which a missing one is met.)
    py::object data_pipeline = pipeline.attr("data_pipeline");
    py::object bias_params = data_pipeline.attr("store").attr("bias_params");
    py::object data_model = copy_for_refit(data_pipeline.attr("model"));
    py::object data_metrics = data_pipeline.attr("metrics");
    py::object new_data = global("DataPipeline")(py::arg("dataset") = repaired, py::arg("bias_params") = bias_params,
                                                 py::arg("model") = data_model, py::arg("metrics") = data_metrics);
    new_data.attr("run")();

    py::object debias_model = copy_for_refit(debias.attr("model"));
    py::object debias_metrics = debias.attr("metrics");
    py::object identify = pipeline.attr("identify_pipeline");
    py::object new_debias =
        global("DebiasPipeline")(py::arg("data_pipeline") = new_data, py::arg("model") = debias_model,
                                 py::arg("metrics") = debias_metrics, py::arg("identify_pipeline") = identify);
    new_debias.attr("run")();

    py::object source = new_debias.attr("store");
    for (const char* field : kEvaluatedFields) {
        py::object value = source.attr(field);
        pipeline.attr("store").attr(field) = value;
    }
    return py::none();
}

void body(py::module_ m) {
    import_names(m, "typing", {"Callable", "List"});
    import_names(m, "vorn_core.metrics", {"true_pos_rate"});
    import_names(m, "vorn_core.model", {"DefaultRandomForestClassifier", "Model"});
    import_names(m, "vorn_core.pipeline", {"Pipeline", "Step"});
    import_names(m, "vorn_core.store", {"Store"});
    import_names(m, "vorn_core.pipelines.data_pipeline", {"DataPipeline"});
    import_star(m, "vorn_core.pipelines.steps");
    m.attr("copy") = import("copy");

    shared_model.set(m.attr("DefaultRandomForestClassifier")());
    shared_steps.set(py::list());

    ClassBuilder cb(m, "DebiasPipeline");
    cb.doc(debias_doc(" The DebiasPipeline calculates metrics on the Repaired datasets").c_str());
    cb.method({.name = "__init__", .params = InitArgs::params(m), .impl = debias_init});
    auto getter = [&](const char* name, Impl impl, const char* doc = nullptr, py::object returns = py::object()) {
        self_method(cb, name, doc, std::move(impl), std::move(returns));
    };
    getter("init_steps", returns_none());
    cb.method({.name = "get_debias_params_by_key",
               .doc = "used to return bias params artefacts logged by Name",
               .params = {arg("self"), arg("key")},
               .impl = returns_none()});
    getter("get_debias_params_all", store_field("bias_params"), "used to return all bias params artefacts in project");
    getter("get_metrics_for_pipeline", store_field("computed_metrics"),
           "return metrics calculated on dataset in pipeline");
    getter("get_protected_metrics", store_field("protected_metrics"), "return dict with protected metrics");
    getter("get_diff_metrics", store_field("diff_metrics"),
           R"(return metrics calculated as the difference between privileged and 
        unprivileged)");  // the blank before the line break is part of the text
    getter("get_dataset", store_field("dataset"));
    getter("get_repaired_dataset", [](Args& a) -> py::object {
        return a[SelfArgs::self].attr("store").attr("repaired_datasets")[py::int_(0)];
    });
    getter(
        "get_model_architecture",
        [](Args& a) -> py::object { return a[SelfArgs::self].attr("model").attr("model_architecture"); },
        "Return the model's architecture");
    getter(
        "get_model_fit", [](Args& a) -> py::object { return a[SelfArgs::self].attr("model").attr("model_fitted"); },
        "Return the model's fit");
    getter(
        "get_model", [](Args& a) -> py::object { return a[SelfArgs::self].attr("model"); },
        "Get the model from the pipeline", m.attr("Model"));
    getter("auto_debias", returns_none(), R"(Default place to generate "Vornai" default Debiase Pipeline)");
    getter("get_thresholds", store_field("thresholds"));
    getter("get_identify_segment_all_labels",
           [](Args& a) -> py::object { return segment_all_labels(a[SelfArgs::self]); });
    cb.method({.name = "get_identify_segment_by_label",
               .doc = R"(
        Returns the rows in the dataset that were flagged by an identify
        method from the training dataset based on the segment label
        )",
               .params = LookupArgs::params(m),
               .impl = segment_by_label});
    cb.build(py::make_tuple(m.attr("Pipeline")));

    ClassBuilder step(m, "EvaluateSourcesBiasStep");
    step.doc(" Apply an identify method on a repaired dataset");
    step.method({.name = "execute", .params = ExecuteArgs::params(m), .impl = evaluate_sources_execute});
    step.build(py::make_tuple(m.attr("Step")));
}

ModuleRegistrar reg("vorn_core.pipelines.debias_pipeline", body);

}  // namespace
}  // namespace vorn
