// vorn_core.pipelines.data_pipeline: the first pipeline of every analysis.
#include "common.hpp"

namespace vorn {
namespace {

Ref DataPipelineCls, DefaultModelCls, shared_model, shared_steps, this_module;

constexpr const char* kProtectedRemoved =
    "Vorn removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset";

py::object global(const char* name) { return global_name(this_module.get(), name); }

py::object super_of(py::handle self) { return builtin("super")(DataPipelineCls.get(), self); }

void raise_event(const char* event, py::handle self) {
    global("handle_event")(global("Events").attr(event), self);
}

py::object data_pipeline_init(Args& a) {
    py::handle self = a[0];
    py::object dataset_loader = a.obj(1), dataset = a.obj(2), bias_params = a.obj(3);
    py::object model = a.obj(4), metrics = a.obj(5), store = a.obj(6), steps = a.obj(7), name = a.obj(8);
    // Pipelines built without a model or without steps get their own: a shared
    // default would carry one pipeline's fitted model or added steps into every other.
    if (model.is(shared_model.get())) model = DefaultModelCls.get()();
    if (steps.is(shared_steps.get())) steps = py::list();

    self.attr("model") = model;
    self.attr("metrics") = metrics;
    self.attr("name") = name;
    if (!py::bool_(store)) store = global("Store")();
    self.attr("store") = store;

    if (py::bool_(dataset_loader)) {
        self.attr("dataset_loader") = dataset_loader;
        store.attr("dataset") = dataset_loader.attr("initial_dataset");
        store.attr("bias_params") = dataset_loader.attr("bias_params");
    } else if (py::bool_(dataset)) {
        store.attr("dataset") = dataset;
        store.attr("bias_params") = bias_params;
        if (!py::bool_(bias_params))
            raise(PyExc_ValueError, "A DataPipeline object needs bias parameters passed in the bias_params variable");
    } else {
        raise(PyExc_ValueError, "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from");
    }
    super_of(self).attr("__init__")(py::arg("name") = name, py::arg("steps") = steps);

    store.attr("model") = model;
    for (const char* field : {"repaired_datasets", "computed_metrics", "protected_metrics", "diff_metrics"})
        store.attr("set_default")(field, py::list());

    py::object log = self.attr("log");
    if (py::bool_(self.attr("model").attr("model_fitted"))) log.attr("warning")(kDataLeak);
    log.attr("warning")(kProtectedRemoved);
    raise_event("DATA_PIPELINE_CREATED", self);
    return py::none();
}

py::object data_pipeline_init_steps(Args& a) {
    py::handle self = a[0];
    if (py::bool_(self.attr("steps"))) return py::none();
    py::object store = self.attr("store");
    py::object dataset = store.attr("dataset");
    py::object fit = global("FitModelStep")(dataset.attr("x_train"), dataset.attr("y_train"), py::arg("refit") = true);
    py::object metrics = global("CalculateMetricsStep")(
        py::arg("x") = dataset.attr("x_valid"), py::arg("pred") = py::none(), py::arg("label") = dataset.attr("y_valid"),
        py::arg("protected") = dataset.attr("protected_valid"), py::arg("bias_params") = store.attr("bias_params"),
        py::arg("metrics") = self.attr("metrics"));
    py::object binning = global("BinningStep")();
    py::list steps;
    steps.append(fit);
    steps.append(metrics);
    steps.append(binning);
    self.attr("steps") = steps;
    return py::none();
}

py::object data_pipeline_run(Args& a) {
    py::handle self = a[0];
    super_of(self).attr("run")();
    raise_event("DATA_PIPELINE_RUN", self);
    return py::none();
}

Impl store_field(const char* field) {
    return [field](Args& a) -> py::object { return a[0].attr("store").attr(field); };
}

Impl placeholder() {
    return [](Args&) -> py::object { return py::none(); };
}

void body(py::module_ m) {
    this_module.set(m);
    import_names(m, "typing", {"Callable", "List"});
    import_star(m, "vorn_core.pipelines.steps");
    import_names(m, "vorn_core.biasparams", {"BiasParams"});
    import_names(m, "vorn_core.store", {"Store"});
    import_names(m, "vorn_core.dataset_loader", {"DatasetLoader"});
    import_names(m, "vorn_core.metrics", {"true_pos_rate"});
    import_names(m, "vorn_core.model", {"DefaultRandomForestClassifier", "Model"});
    import_names(m, "vorn_core.pipeline", {"Pipeline"});
    import_names(m, "vorn_core.db.events", {"Events", "handle_event"});

    DefaultModelCls.set(m.attr("DefaultRandomForestClassifier"));
    shared_model.set(DefaultModelCls.get()());
    py::list default_metrics;
    default_metrics.append(m.attr("true_pos_rate"));
    shared_steps.set(py::list());

    py::object Model = m.attr("Model");
    ClassBuilder cb(m, "DataPipeline");
    cb.doc("The Data Pipeline");
    cb.method("__init__",
              {arg("self"), arg("dataset_loader").none().t(m.attr("DatasetLoader")),
               arg("dataset").none().t(m.attr("Dataset")), arg("bias_params").none().t(m.attr("BiasParams")),
               arg("model").d(shared_model.get()).t(Model),
               arg("metrics").d(default_metrics).t(m.attr("List")[m.attr("Callable")]),
               arg("store").none().t(m.attr("Store")), arg("steps").d(shared_steps.get()),
               arg("name").d(py::str("DataPipeline"))},
              data_pipeline_init);
    cb.method("init_steps", {arg("self")}, data_pipeline_init_steps,
              "Build the default steps (fit the model, compute the metrics, bin the dataset)\n"
              "when the pipeline was given none.");
    cb.method("get_debias_params_by_key", {arg("self"), arg("key")}, placeholder(), "Placeholder: returns None.");
    cb.method("get_debias_params_all", {arg("self")}, store_field("bias_params"), "The bias parameters in the store.");
    cb.method("get_metrics_for_pipeline", {arg("self")}, store_field("computed_metrics"),
              "The overall metric results in the store.");
    cb.method("get_diff_metrics", {arg("self")}, store_field("diff_metrics"),
              "The group-difference metric results in the store.");
    cb.method("get_protected_metrics", {arg("self")}, store_field("protected_metrics"),
              "The per-group metric results in the store.");
    cb.method("get_dataset", {arg("self")}, store_field("dataset"), "The dataset the pipeline works on.");
    cb.method("get_model_architecture", {arg("self")},
              [](Args& a) -> py::object { return a[0].attr("model").attr("model_architecture"); },
              "The estimator wrapped by the pipeline's model.");
    cb.method("get_model_fit", {arg("self")},
              [](Args& a) -> py::object { return a[0].attr("model").attr("model_fitted"); },
              "The fitted estimator, None until the model is fitted.");
    cb.method("get_model", {arg("self")}, [](Args& a) -> py::object { return a[0].attr("model"); },
              "The pipeline's model.", Model);
    cb.method("auto_debias", {arg("self")}, placeholder(), "Placeholder for building a default debias pipeline.");
    cb.method("run", {arg("self")}, data_pipeline_run,
              "Run the steps, then announce the run (also after a failed one).");
    DataPipelineCls.set(cb.build(py::make_tuple(m.attr("Pipeline"))));
}

ModuleRegistrar reg("vorn_core.pipelines.data_pipeline", body);

}  // namespace
}  // namespace vorn
