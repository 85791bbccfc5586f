// vorn_core.pipelines.debias_pipeline: identification and repair as phases,
// then a refit on the repaired data; and the step that evaluates a debias run.
#include "common.hpp"

namespace vorn {
namespace {

Ref DebiasPipelineCls, shared_model, shared_steps, this_module;

constexpr const char* kResultLists[] = {"repaired_datasets", "computed_metrics", "protected_metrics",
                                         "diff_metrics",      "compared_pred_metrics", "thresholds"};
py::object global(const char* name) { return global_name(this_module.get(), name); }

bool truth(py::handle obj) { return py::bool_(py::reinterpret_borrow<py::object>(obj)); }

py::list list_of(std::initializer_list<py::object> items) {
    py::list l;
    for (auto& item : items) l.append(item);
    return l;
}

py::object debias_init(Args& a) {
    py::handle self = a[0];
    py::object data_pipeline = a.obj(1), model = a.obj(2), metrics = a.obj(3), name = a.obj(4), steps = a.obj(5);
    py::object identify = a.obj(6), repair = a.obj(7), store = a.obj(8), random_seed = a.obj(9);
    // Pipelines built without a model or without steps get their own: a shared
    // default would carry one pipeline's fit or added steps into every other.
    if (model.is(shared_model.get())) model = global("DefaultRandomForestClassifier")();
    if (steps.is(shared_steps.get())) steps = py::list();

    self.attr("model") = model;
    self.attr("metrics") = metrics;
    self.attr("random_seed") = random_seed;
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
        py::object fit = global("FitModelStep")(dataset.attr("x_train"), dataset.attr("y_train"),
                                                py::arg("refit") = true);
        py::object measure = global("CalculateMetricsStep")(
            py::arg("x") = dataset.attr("x_valid"), py::arg("pred") = py::none(),
            py::arg("label") = dataset.attr("y_valid"), py::arg("protected") = dataset.attr("protected_valid"),
            py::arg("bias_params") = bias_params, py::arg("metrics") = metrics);
        steps = list_of({identify, fit, measure});
    } else if (with_repair) {
        steps = list_of({repair, global("FitRepairedModelStep")(), global("CalculateRepairedMetricsStep")()});
    }

    builtin("super")(DebiasPipelineCls.get(), self).attr("__init__")(py::arg("name") = name,
                                                                    py::arg("steps") = steps);
    for (const char* field : kResultLists) store.attr("set_default")(field, py::list());
    self.attr("parent_id") = data_pipeline.attr("id");
    if (truth(model.attr("model_fitted"))) self.attr("log").attr("warning")(kDataLeak);
    return py::none();
}

Impl store_field(const char* field) {
    return [field](Args& a) -> py::object { return a[0].attr("store").attr(field); };
}

Impl returns_none() {
    return [](Args&) -> py::object { return py::none(); };
}

// EvaluateSourcesBiasStep.execute: a new data pipeline on the first repaired
// dataset, the identification again on it, and its results copied over.
py::object evaluate_sources_execute(Args& a) {
    py::handle pipeline = a[2];
    py::object debias = pipeline.attr("debias_pipeline");
    py::object repaired = debias.attr("store").attr("repaired_datasets")[py::int_(0)];

    // The models are fitted as copies: the caller's baseline and debiased
    // models keep the fits that their own pipelines gave them.
    py::object deepcopy = global("copy").attr("deepcopy");
    py::object data_pipeline = pipeline.attr("data_pipeline");
    py::object bias_params = data_pipeline.attr("store").attr("bias_params");
    py::object new_data = global("DataPipeline")(
        py::arg("dataset") = repaired, py::arg("bias_params") = bias_params,
        py::arg("model") = deepcopy(data_pipeline.attr("model")), py::arg("metrics") = data_pipeline.attr("metrics"));
    new_data.attr("run")();

    py::object new_debias = global("DebiasPipeline")(
        py::arg("data_pipeline") = new_data, py::arg("model") = deepcopy(debias.attr("model")),
        py::arg("metrics") = debias.attr("metrics"), py::arg("identify_pipeline") = pipeline.attr("identify_pipeline"));
    new_debias.attr("run")();

    py::object source = new_debias.attr("store");
    for (const char* field : kEvaluatedFields) {
        py::object value = source.attr(field);
        pipeline.attr("store").attr(field) = value;
    }
    return py::none();
}

void body(py::module_ m) {
    this_module.set(m);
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
    py::list default_metrics;
    default_metrics.append(m.attr("true_pos_rate"));

    ClassBuilder cb(m, "DebiasPipeline");
    cb.doc(" The DebiasPipeline calculates metrics on the Repaired datasets \n\n" VORN_DEBIAS_PARAMS_DOC);
    py::object Pipeline = m.attr("Pipeline"), Model = m.attr("Model");
    cb.method("__init__",
              {arg("self"), arg("data_pipeline").t(py::str("DataPipeline")),
               arg("model").d(shared_model.get()).t(Model),
               arg("metrics").d(default_metrics).t(m.attr("List")[m.attr("Callable")]),
               arg("name").d(py::str("DebiasPipeline")), arg("steps").d(shared_steps.get()),
               arg("identify_pipeline").none().t(Pipeline), arg("repair_pipeline").none().t(Pipeline),
               arg("store").none().t(py::str("Store")), arg("random_seed").d(py::int_(4))},
              debias_init);
    cb.method("init_steps", {arg("self")}, returns_none());
    cb.method("get_debias_params_by_key", {arg("self"), arg("key")}, returns_none(),
              "used to return bias params artefacts logged by Name");
    cb.method("get_debias_params_all", {arg("self")}, store_field("bias_params"),
              "used to return all bias params artefacts in project");
    cb.method("get_metrics_for_pipeline", {arg("self")}, store_field("computed_metrics"),
              "return metrics calculated on dataset in pipeline");
    cb.method("get_protected_metrics", {arg("self")}, store_field("protected_metrics"),
              "return dict with protected metrics");
    cb.method("get_diff_metrics", {arg("self")}, store_field("diff_metrics"),
              "return metrics calculated as the difference between privileged and \n        unprivileged");
    cb.method("get_dataset", {arg("self")}, store_field("dataset"));
    cb.method("get_repaired_dataset", {arg("self")},
              [](Args& a) -> py::object { return a[0].attr("store").attr("repaired_datasets")[py::int_(0)]; });
    cb.method("get_model_architecture", {arg("self")},
              [](Args& a) -> py::object { return a[0].attr("model").attr("model_architecture"); },
              "Return the model's architecture");
    cb.method("get_model_fit", {arg("self")},
              [](Args& a) -> py::object { return a[0].attr("model").attr("model_fitted"); }, "Return the model's fit");
    cb.method("get_model", {arg("self")}, [](Args& a) -> py::object { return a[0].attr("model"); },
              "Get the model from the pipeline", Model);
    cb.method("auto_debias", {arg("self")}, returns_none(),
              "Default place to generate \"Vornai\" default Debiase Pipeline");
    cb.method("get_thresholds", {arg("self")}, store_field("thresholds"));
    cb.method("get_identify_segment_all_labels", {arg("self")},
              [](Args& a) -> py::object { return segment_all_labels(a[0]); });
    cb.method(
        "get_identify_segment_by_label", {arg("self"), arg("name")},
        [](Args& a) -> py::object {
            py::handle self = a[0];
            return segment_rows(self, a[1], [self] { return self.attr("store").attr("dataset"); });
        },
        "\n        Returns the rows in the dataset that were flagged by an identify\n"
        "        method from the training dataset based on the segment label\n        ");
    DebiasPipelineCls.set(cb.build(py::make_tuple(Pipeline)));

    ClassBuilder step(m, "EvaluateSourcesBiasStep");
    step.doc(" Apply an identify method on a repaired dataset");
    step.method("execute", {arg("self"), arg("log"), arg("pipeline")}, evaluate_sources_execute);
    step.build(py::make_tuple(m.attr("Step")));
}

ModuleRegistrar reg("vorn_core.pipelines.debias_pipeline", body);

}  // namespace

}  // namespace vorn
