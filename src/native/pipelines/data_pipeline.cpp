// vorn_core.pipelines.data_pipeline: the first pipeline of every analysis.
#include "common.hpp"

namespace vorn {
namespace {

// The default model and metrics are built once, when the params are made, and shared by every call
// that omits them. data_pipeline_init therefore swaps the shared model and steps for fresh ones.
VORN_SIGNATURE(InitArgs, (self), (dataset_loader, .none().t(m.attr("DatasetLoader"))),
               (dataset, .none().t(m.attr("Dataset"))), (bias_params, .none().t(m.attr("BiasParams"))),
               (model, .d(m.attr("DefaultRandomForestClassifier")()).t(m.attr("Model"))),
               (metrics, .d(list_of({m.attr("true_pos_rate")})).t(m.attr("List")[m.attr("Callable")])),
               (store, .none().t(m.attr("Store"))), (steps, .d(py::list())), (name, .d(py::str("DataPipeline"))));
VORN_SIGNATURE(KeyArgs, (self), (key));

// Logged on every construction, whatever the dataset.
constexpr const char* kProtectedRemoved =
    "Vorn removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset";

// The store gets the dataset and the bias parameters from the loader, or from
// the arguments.
void take_data(py::handle self, py::handle store, Args& a) {
    using A = InitArgs;
    // A loader wins over a dataset, and bias_params is ignored when the loader is used. Without
    // either of them, construction fails.
    py::handle dataset_loader = a[A::dataset_loader], dataset = a[A::dataset], bias_params = a[A::bias_params];
    if (truth(dataset_loader)) {
        self.attr("dataset_loader") = dataset_loader;
        store.attr("dataset") = dataset_loader.attr("initial_dataset");
        store.attr("bias_params") = dataset_loader.attr("bias_params");
    } else if (truth(dataset)) {
        // The store takes the dataset and bias_params before the check below, so a missing
        // bias_params raises with the dataset already stored.
        store.attr("dataset") = dataset;
        store.attr("bias_params") = bias_params;
        if (!truth(bias_params))
            raise(PyExc_ValueError, "A DataPipeline object needs bias parameters passed in the bias_params variable");
    } else {
        raise(PyExc_ValueError, "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from");
    }
}

// model, metrics, name and store are set before Pipeline.__init__ runs. That call gets neither
// store argument, so choose_store keeps self.store and calls set_pipeline on it.
py::object data_pipeline_init(Args& a) {
    using A = InitArgs;
    py::handle self = a[A::self];
    py::object model = a.obj(A::model), store = a.obj(A::store), steps = a.obj(A::steps), name = a.obj(A::name);
    // Pipelines built without a model or without steps get their own: a shared
    // default would carry one pipeline's fitted model or added steps into every other.
    if (is_default(a, A::model)) model = global("DefaultRandomForestClassifier")();
    if (is_default(a, A::steps)) steps = py::list();

    self.attr("model") = model;
    self.attr("metrics") = a[A::metrics];
    self.attr("name") = name;
    // A falsy store, None by default, is replaced by a fresh Store.
    if (!truth(store)) store = global("Store")();
    self.attr("store") = store;
    take_data(self, store, a);
    super_(self).attr("__init__")(py::arg("name") = name, py::arg("steps") = steps);

    store.attr("model") = model;
    // A new empty list for each field, so no two fields or stores share one list.
    for (const char* field : {"repaired_datasets", "computed_metrics", "protected_metrics", "diff_metrics"})
        store.attr("set_default")(field, py::list());

    py::object log = self.attr("log");
    // Reads self.model, which is the model just set; the leak warning appears only when that model
    // is already fitted.
    if (truth(self.attr("model").attr("model_fitted"))) log.attr("warning")(kDataLeak);
    log.attr("warning")(kProtectedRemoved);
    // The creation event fires only after every step above succeeded; a ValueError from take_data
    // means no event.
    raise_event("DATA_PIPELINE_CREATED", self);
    return py::none();
}

// Called by Pipeline.run before any step, so the default steps read the store's dataset as it is
// at run time, not at construction. The order is fit on train data, metrics on validation data,
// then binning.
py::object data_pipeline_init_steps(Args& a) {
    py::handle self = a[SelfArgs::self];
    if (truth(self.attr("steps"))) return py::none();
    py::object store = self.attr("store");
    py::object dataset = store.attr("dataset");
    // refit=True is passed to every default fit, including one of a model that is already fitted.
    py::object fit = global("FitModelStep")(dataset.attr("x_train"), dataset.attr("y_train"), py::arg("refit") = true);
    py::object metrics = global("CalculateMetricsStep")(
        py::arg("x") = dataset.attr("x_valid"), py::arg("pred") = py::none(),
        py::arg("label") = dataset.attr("y_valid"), py::arg("protected") = dataset.attr("protected_valid"),
        py::arg("bias_params") = store.attr("bias_params"), py::arg("metrics") = self.attr("metrics"));
    py::object binning = global("BinningStep")();
    py::list steps;
    steps.append(fit);
    steps.append(metrics);
    steps.append(binning);
    self.attr("steps") = steps;
    return py::none();
}

// The module namespace receives these names, and the pipeline code reads FitModelStep, Store and
// the event names from it through global() on each call.
void body(py::module_ m) {
    import_names(m, "typing", {"Callable", "List"});
    import_star(m, "vorn_core.pipelines.steps");
    import_names(m, "vorn_core.biasparams", {"BiasParams"});
    import_names(m, "vorn_core.store", {"Store"});
    import_names(m, "vorn_core.dataset_loader", {"DatasetLoader"});
    import_names(m, "vorn_core.metrics", {"true_pos_rate"});
    import_names(m, "vorn_core.model", {"DefaultRandomForestClassifier", "Model"});
    import_names(m, "vorn_core.pipeline", {"Pipeline"});
    import_names(m, "vorn_core.db.events", {"Events", "handle_event"});

    ClassBuilder cb(m, "DataPipeline");
    cb.doc("The Data Pipeline");
    cb.method({.name = "__init__", .params = InitArgs::params(m), .impl = data_pipeline_init});
    self_method(cb, "init_steps", R"(Build the default steps (fit the model, compute the metrics, bin the dataset)
when the pipeline was given none.)",
                data_pipeline_init_steps);
    cb.method({.name = "get_debias_params_by_key",
               .doc = "Placeholder: returns None.",
               .params = KeyArgs::params(m),
               .impl = returns_none()});
    self_method(cb, "get_debias_params_all", "The bias parameters in the store.", store_field("bias_params"));
    self_method(cb, "get_metrics_for_pipeline", "The overall metric results in the store.",
                store_field("computed_metrics"));
    self_method(cb, "get_diff_metrics", "The group-difference metric results in the store.",
                store_field("diff_metrics"));
    self_method(cb, "get_protected_metrics", "The per-group metric results in the store.",
                store_field("protected_metrics"));
    self_method(cb, "get_dataset", "The dataset the pipeline works on.", store_field("dataset"));
    self_method(cb, "get_model_architecture", "The estimator wrapped by the pipeline's model.",
                [](Args& a) -> py::object { return a[SelfArgs::self].attr("model").attr("model_architecture"); });
    self_method(cb, "get_model_fit", "The fitted estimator, None until the model is fitted.",
                [](Args& a) -> py::object { return a[SelfArgs::self].attr("model").attr("model_fitted"); });
    self_method(
        cb, "get_model", "The pipeline's model.", [](Args& a) -> py::object { return a[SelfArgs::self].attr("model"); },
        m.attr("Model"));
    self_method(cb, "auto_debias", "Placeholder for building a default debias pipeline.", returns_none());
    // When init_steps raises inside Pipeline.run, the error leaves run before the event is raised;
    // an error in a step is caught, so the event still follows.
    self_method(cb, "run", "Run the steps, then announce the run (also after a failed one).",
                run_then_raise("DATA_PIPELINE_RUN"));
    // Pipeline is the only base, so run, delete, undelete and __repr__ come from it unless they
    // are defined above.
    cb.build(py::make_tuple(m.attr("Pipeline")));
}

ModuleRegistrar reg("vorn_core.pipelines.data_pipeline", body);

}  // namespace
}  // namespace vorn
