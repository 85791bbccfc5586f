// vorn_core.pipelines.identify_pipeline: segments the training rows and finds
// the biased segments.
#include "common.hpp"

namespace vorn {
namespace {

// The default models of the constructor and of from_debias_pipeline, known so
// that a call relying on them gets a new model instead.
Ref shared_model, shared_debias_model;

// Class docstring; the default of 10 clusters it mentions is left to GetGroupLabelStep, since
// nr_clusters is passed on as given.
constexpr const char* kDoc =
    R"(Pipeline segments the training dataset and evaluates every segment for bias.

    :param pipeline: the pipeline (normally a DataPipeline) whose store holds the dataset and the bias
        parameters; the new pipeline's store reads through to it.
    :param identify_model: the model measured on every segment; without one, the pipeline gets its own
        new default random forest.
    :param nr_clusters: the number of k-means clusters that make the cluster segments (10 when None).
    )";

constexpr const char* kFromDebiasDoc =
    R"(Create a new identify pipeline from a debias pipeline: it looks at the last repaired dataset.

        :param debias_pipeline: a pipeline whose store holds repaired_datasets (the last one is used)
            and whose data_pipeline gives the parent pipeline.
        :param kwargs: further constructor arguments of the identify pipeline (name, steps, nr_clusters, ...).
        )";

// A pipeline built without a model gets a new default one: the shared default
// would be found fitted on another pipeline's data and never refitted.
py::object own_model(py::object model, const Ref& shared) {
    // The check is by identity: only the very instance made at import is swapped for a fresh
    // model. A caller's own model is kept, even one that is already fitted, and that is what
    // triggers the kDataLeak warning in identify_init.
    if (model.is(shared.get())) return global("DefaultRandomForestClassifier")();
    return model;
}

// The identify_model default is shared_model as it stands when params(m) runs, which is why body
// sets shared_model before registering __init__. The other defaults include a cutoff of 0.4, both
// group levels, and a seed of 4.
VORN_SIGNATURE(InitArgs, (self), (pipeline, .none().t(m.attr("Pipeline"))), (identify_model, .d(shared_model.get())),
               (train_model_segment, .d(py::bool_(false))), (nr_clusters, .none()), (cluster_labels, .none()),
               (group_def, .d(str_list({"cluster_level", "feature_level"}))), (steps, .none()), (store, .none()),
               (fit_metrics, .d(list_of({m.attr("accuracy")}))), (bias_metric, .d(m.attr("true_pos_rate"))),
               (cutoff, .d(py::float_(0.4))), (name, .d(py::str("IdentifyPipeline"))), (random_seed, .d(py::int_(4))));
// The debias_pipeline annotation is a string naming `debias_pipeline.DebiasPipeline`, which body
// makes resolvable by binding that module as `debias_pipeline`.
VORN_SIGNATURE(FromDebiasArgs, (cls), (debias_pipeline, .t(py::str("debias_pipeline.DebiasPipeline"))),
               (identify_model, .d(shared_debias_model.get()).t(m.attr("Model"))), (kwargs, .starstar()));
VORN_SIGNATURE(KeyArgs, (self), (key));

// Reads model, fit_metrics and bias_metric from `self`, so identify_init must assign them before
// calling this. The five steps run in this order: group labels, segment fitting, ranking,
// profiling, protected statistics.
py::object default_steps(py::handle self, Args& a) {
    py::object np = global("np");
    py::list steps;
    // nr_clusters and cluster_labels are forwarded even when None.
    steps.append(global("GetGroupLabelStep")(py::arg("group_def") = a[InitArgs::group_def],
                                             py::arg("nr_clusters") = a[InitArgs::nr_clusters],
                                             py::arg("cluster_labels") = a[InitArgs::cluster_labels]));
    steps.append(global("FitSegmentStep")(py::arg("model") = self.attr("model"),
                                          py::arg("fit_metrics") = self.attr("fit_metrics"),
                                          py::arg("bias_metric") = self.attr("bias_metric"),
                                          py::arg("train_model_segment") = a[InitArgs::train_model_segment]));
    steps.append(global("RankBiasedSegmentsStep")(py::arg("cutoff") = a[InitArgs::cutoff]));
    // Fixed profiler settings: mean as descriptive metric, index threshold 20, limited-feature
    // share 0.2, and group threshold 1000.
    steps.append(global("ProfilerStep")(py::arg("descriptive_metric") = np.attr("mean"),
                                        py::arg("index_threshold") = 20, py::arg("limited_features_threshold") = 0.2,
                                        py::arg("group_threshold") = 1000));
    // Fixed thresholds: sampling 80, skew 0.2, limited features 0.2, correlation 0.2, proxy 0.5,
    // and group 1000.
    steps.append(global("ProtectedStatsStep")(py::arg("sampling_threshold") = 80, py::arg("skew_threshold") = 0.2,
                                              py::arg("limited_features_threshold") = 0.2,
                                              py::arg("correlation_threshold") = 0.2, py::arg("proxy_threshold") = 0.5,
                                              py::arg("group_threshold") = 1000));
    return steps;
}

py::object identify_init(Args& a) {
    py::handle self = a[InitArgs::self];
    py::object pipeline = a.obj(InitArgs::pipeline), store_arg = a.obj(InitArgs::store);
    py::object name = a.obj(InitArgs::name);

    // The model is settled first, because default_steps hands `self.model` to FitSegmentStep.
    self.attr("model") = own_model(a.obj(InitArgs::identify_model), shared_model);
    self.attr("fit_metrics") = a[InitArgs::fit_metrics];
    self.attr("bias_metric") = a[InitArgs::bias_metric];
    self.attr("name") = name;
    self.attr("random_seed") = a[InitArgs::random_seed];

    py::object steps = a.obj(InitArgs::steps);
    // An empty list is falsy too, so `steps=[]` also gets the default steps.
    if (!truth(steps)) steps = default_steps(self, a);
    self.attr("steps") = steps;

    bool has_pipeline = truth(pipeline);
    py::object store;
    // The order of precedence is: an explicit store, then a child of the parent pipeline's store,
    // then a fresh Store.
    if (truth(store_arg)) store = store_arg;
    else if (has_pipeline) store = global("Store")(py::arg("parent_store") = pipeline.attr("store"));
    else store = global("Store")();
    self.attr("store") = store;

    // The base constructor receives the caller's `store` argument as given, while `self.store`
    // already holds the store resolved above.
    super_(self).attr("__init__")(py::arg("name") = name, py::arg("steps") = steps, py::arg("store") = store_arg);

    // The defaults go into the resolved `store` local, the same object assigned to `self.store`
    // above.
    for (const char* field : {"computed_metrics", "protected_metrics", "diff_metrics"})
        store.attr("set_default")(field, py::list());

    // A replaced default model is new and unfitted, so the warning only appears for a
    // caller-supplied model that was fitted beforehand.
    if (truth(self.attr("model").attr("model_fitted"))) self.attr("log").attr("warning")(kDataLeak);
    if (has_pipeline) self.attr("parent_id") = pipeline.attr("id");
    raise_event("IDENTIFY_PIPELINE_CREATED", self);
    return py::none();
}

py::object from_debias_pipeline(Args& a) {
    py::handle cls = a[FromDebiasArgs::cls], debias = a[FromDebiasArgs::debias_pipeline];
    py::object store = global("Store")(py::arg("parent_store") = debias.attr("store"));
    // The index -1 picks the last repaired dataset. An empty list raises IndexError here, and
    // nothing absorbs it.
    store.attr("dataset") = debias.attr("store").attr("repaired_datasets")[py::int_(-1)];
    py::dict kw;
    kw["pipeline"] = debias.attr("data_pipeline");
    kw["identify_model"] = own_model(a.obj(FromDebiasArgs::identify_model), shared_debias_model);
    kw["store"] = store;
    // a repeated keyword is the interpreter's TypeError, as for f(a=1, **{'a': 2})
    for (auto item : a.dict(FromDebiasArgs::kwargs)) {
        if (contains(kw, item.first))
            raise(PyExc_TypeError,
                  std::string(py::str(cls.attr("__module__"))) + "." + std::string(py::str(cls.attr("__qualname__"))) +
                      "() got multiple values for keyword argument '" + std::string(py::str(item.first)) + "'");
        kw[item.first] = item.second;
    }
    // Calling `cls` rather than the class by name means a subclass gets an instance of itself.
    return py::reinterpret_borrow<py::object>(cls)(**kw);
}

// A getter that returns the store field itself.
void getter(ClassBuilder& cb, const char* name, const char* field, const char* doc) {
    // store_field reads the field at each call, so the getter follows later runs.
    self_method(cb, name, doc, store_field(field));
}

void body(py::module_ m) {
    import_names(m, "vorn_core.db.events", {"Events", "handle_event"});
    import_names(m, "vorn_core.metrics", {"accuracy", "true_pos_rate"});
    import_names(m, "vorn_core.model", {"DefaultRandomForestClassifier"});
    import_names(m, "vorn_core.pipeline", {"Pipeline"});
    import_star(m, "vorn_core.pipelines.steps");
    import_names(m, "vorn_core.store", {"Store"});
    // Binds the module as `debias_pipeline`, the name the string annotation in FromDebiasArgs
    // refers to.
    m.attr("debias_pipeline") = import("vorn_core.pipelines.debias_pipeline");

    // Two distinct default instances are made at import, one for each signature default, so
    // own_model can recognise each one by identity.
    shared_model.set(m.attr("DefaultRandomForestClassifier")());
    shared_debias_model.set(m.attr("DefaultRandomForestClassifier")());

    ClassBuilder cb(m, "IdentifyBiasedSegmentPipeline");
    cb.doc(kDoc);
    cb.method({.name = "__init__", .params = InitArgs::params(m), .impl = identify_init});
    cb.class_method({.name = "from_debias_pipeline",
                     .doc = kFromDebiasDoc,
                     .params = FromDebiasArgs::params(m),
                     .impl = from_debias_pipeline});
    cb.method({.name = "get_debias_params_by_key",
               .doc = "The field `key` of the bias parameters, None when they have no such field.",
               .params = KeyArgs::params(m),
               .impl = [](Args& a) -> py::object {
                   py::object params = a[KeyArgs::self].attr("store").attr("bias_params");
                   // A missing key gives None, but a store without bias_params still raises before
                   // getattr is reached.
                   return builtin("getattr")(params, a[KeyArgs::key], py::none());
               }});
    getter(cb, "get_debias_params_all", "bias_params", "The bias parameters in the store.");
    getter(cb, "get_metrics_for_pipeline", "computed_metrics", "The overall metric results in the store.");
    getter(cb, "get_protected_metrics", "protected_metrics", "The per-group metric results in the store.");
    getter(cb, "get_diff_metrics", "diff_metrics", "The group-difference metric results in the store.");
    getter(cb, "get_issues", "issues_summary", "The issue summary of the last run.");
    // It returns profiler_dataframe_top5 as stored, unchanged.
    getter(cb, "get_profile", "profiler_dataframe_top5", "The five most deviating features of every segment.");
    getter(cb, "get_dataset", "dataset", "The dataset the pipeline works on.");
    cb.method({.name = "auto_debias",
               .doc = "Placeholder for building a default debias pipeline.",
               .params = SelfArgs::params(),
               .impl = returns_none()});
    // run_then_raise pairs the run with the IDENTIFY_PIPELINE_RUN event, as __init__ raises
    // IDENTIFY_PIPELINE_CREATED.
    cb.method({.name = "run",
               .doc = "Run the pipeline",
               .params = SelfArgs::params(),
               .impl = run_then_raise("IDENTIFY_PIPELINE_RUN")});
    cb.build(py::make_tuple(m.attr("Pipeline")));
}

ModuleRegistrar reg("vorn_core.pipelines.identify_pipeline", body);

}  // namespace
}  // namespace vorn
