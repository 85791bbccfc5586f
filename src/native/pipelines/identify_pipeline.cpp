// vorn_core.pipelines.identify_pipeline: segments the training rows and finds
// the biased segments.
#include "../py/binding.hpp"

namespace vorn {
namespace {

Ref IdentifyCls, shared_model, shared_debias_model, this_module;

constexpr const char* kDataLeak =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results";

constexpr const char* kDoc =
    "Pipeline segments the training dataset and evaluates every segment for bias.\n\n"
    "    :param pipeline: the pipeline (normally a DataPipeline) whose store holds the dataset and the bias\n"
    "        parameters; the new pipeline's store reads through to it.\n"
    "    :param identify_model: the model measured on every segment; without one, the pipeline gets its own\n"
    "        new default random forest.\n"
    "    :param nr_clusters: the number of k-means clusters that make the cluster segments (10 when None).\n"
    "    ";

constexpr const char* kFromDebiasDoc =
    "Create a new identify pipeline from a debias pipeline: it looks at the last repaired dataset.\n\n"
    "        :param debias_pipeline: a pipeline whose store holds repaired_datasets (the last one is used)\n"
    "            and whose data_pipeline gives the parent pipeline.\n"
    "        :param kwargs: further constructor arguments of the identify pipeline (name, steps, nr_clusters, ...).\n"
    "        ";

py::object global(const char* name) { return global_name(this_module.get(), name); }

void raise_event(const char* event, py::handle self) {
    global("handle_event")(global("Events").attr(event), self);
}

// A pipeline built without a model gets a new default one: the shared default
// would be found fitted on another pipeline's data and never refitted.
py::object own_model(py::object model, const Ref& shared) {
    if (model.is(shared.get())) return global("DefaultRandomForestClassifier")();
    return model;
}

py::object default_steps(py::handle self, Args& a) {
    py::object np = global("np");
    py::list steps;
    steps.append(global("GetGroupLabelStep")(py::arg("group_def") = a[6], py::arg("nr_clusters") = a[4],
                                             py::arg("cluster_labels") = a[5]));
    steps.append(global("FitSegmentStep")(py::arg("model") = self.attr("model"),
                                          py::arg("fit_metrics") = self.attr("fit_metrics"),
                                          py::arg("bias_metric") = self.attr("bias_metric"),
                                          py::arg("train_model_segment") = a[3]));
    steps.append(global("RankBiasedSegmentsStep")(py::arg("cutoff") = a[11]));
    steps.append(global("ProfilerStep")(py::arg("descriptive_metric") = np.attr("mean"),
                                        py::arg("index_threshold") = 20,
                                        py::arg("limited_features_threshold") = 0.2,
                                        py::arg("group_threshold") = 1000));
    steps.append(global("ProtectedStatsStep")(
        py::arg("sampling_threshold") = 80, py::arg("skew_threshold") = 0.2,
        py::arg("limited_features_threshold") = 0.2, py::arg("correlation_threshold") = 0.2,
        py::arg("proxy_threshold") = 0.5, py::arg("group_threshold") = 1000));
    return std::move(steps);
}

// (self, pipeline, identify_model, train_model_segment, nr_clusters,
//  cluster_labels, group_def, steps, store, fit_metrics, bias_metric, cutoff,
//  name, random_seed)
py::object identify_init(Args& a) {
    py::handle self = a[0];
    py::object pipeline = a.obj(1), store_arg = a.obj(8), name = a.obj(12);

    self.attr("model") = own_model(a.obj(2), shared_model);
    self.attr("fit_metrics") = a[9];
    self.attr("bias_metric") = a[10];
    self.attr("name") = name;
    self.attr("random_seed") = a[13];

    py::object steps = a.obj(7);
    if (!py::bool_(steps)) steps = default_steps(self, a);
    self.attr("steps") = steps;

    bool has_pipeline = py::bool_(pipeline);
    py::object store;
    if (py::bool_(store_arg))
        store = store_arg;
    else if (has_pipeline)
        store = global("Store")(py::arg("parent_store") = pipeline.attr("store"));
    else
        store = global("Store")();
    self.attr("store") = store;

    builtin("super")(IdentifyCls.get(), self)
        .attr("__init__")(py::arg("name") = name, py::arg("steps") = steps, py::arg("store") = store_arg);

    for (const char* field : {"computed_metrics", "protected_metrics", "diff_metrics"})
        store.attr("set_default")(field, py::list());

    if (py::bool_(self.attr("model").attr("model_fitted"))) self.attr("log").attr("warning")(kDataLeak);
    if (has_pipeline) self.attr("parent_id") = pipeline.attr("id");
    raise_event("IDENTIFY_PIPELINE_CREATED", self);
    return py::none();
}

// (cls, debias_pipeline, identify_model, **kwargs)
py::object from_debias_pipeline(Args& a) {
    py::handle cls = a[0], debias = a[1];
    py::object store = global("Store")(py::arg("parent_store") = debias.attr("store"));
    store.attr("dataset") = debias.attr("store").attr("repaired_datasets")[py::int_(-1)];
    py::dict kw;
    kw["pipeline"] = debias.attr("data_pipeline");
    kw["identify_model"] = own_model(a.obj(2), shared_debias_model);
    kw["store"] = store;
    // a repeated keyword is the interpreter's TypeError, as for f(a=1, **{'a': 2})
    for (auto item : a.dict(3)) {
        if (PyDict_Contains(kw.ptr(), item.first.ptr()) == 1)
            raise(PyExc_TypeError, std::string(py::str(builtin("getattr")(cls, "__qualname__"))) +
                                       "() got multiple values for keyword argument '" +
                                       std::string(py::str(item.first)) + "'");
        kw[item.first] = item.second;
    }
    return py::reinterpret_borrow<py::object>(cls)(**kw);
}

py::object identify_run(Args& a) {
    py::handle self = a[0];
    builtin("super")(IdentifyCls.get(), self).attr("run")();
    raise_event("IDENTIFY_PIPELINE_RUN", self);
    return py::none();
}

Impl store_field(const char* field) {
    return [field](Args& a) -> py::object { return a[0].attr("store").attr(field); };
}

void body(py::module_ m) {
    this_module.set(m);
    import_names(m, "vorn_core.db.events", {"Events", "handle_event"});
    import_names(m, "vorn_core.metrics", {"accuracy", "true_pos_rate"});
    import_names(m, "vorn_core.model", {"DefaultRandomForestClassifier"});
    import_names(m, "vorn_core.pipeline", {"Pipeline"});
    import_star(m, "vorn_core.pipelines.steps");
    import_names(m, "vorn_core.store", {"Store"});
    m.attr("debias_pipeline") = import("vorn_core.pipelines.debias_pipeline");

    shared_model.set(m.attr("DefaultRandomForestClassifier")());
    shared_debias_model.set(m.attr("DefaultRandomForestClassifier")());
    py::list group_def;
    group_def.append("cluster_level");
    group_def.append("feature_level");
    py::list fit_metrics;
    fit_metrics.append(m.attr("accuracy"));
    py::object Model = m.attr("Model");

    ClassBuilder cb(m, "IdentifyBiasedSegmentPipeline");
    cb.doc(kDoc);
    cb.method("__init__",
              {arg("self"), arg("pipeline").none().t(m.attr("Pipeline")), arg("identify_model").d(shared_model.get()),
               arg("train_model_segment").d(py::bool_(false)), arg("nr_clusters").none(),
               arg("cluster_labels").none(), arg("group_def").d(group_def), arg("steps").none(),
               arg("store").none(), arg("fit_metrics").d(fit_metrics), arg("bias_metric").d(m.attr("true_pos_rate")),
               arg("cutoff").d(py::float_(0.4)), arg("name").d(py::str("IdentifyPipeline")),
               arg("random_seed").d(py::int_(4))},
              identify_init);
    cb.class_method("from_debias_pipeline",
                    {arg("cls"), arg("debias_pipeline").t(py::str("debias_pipeline.DebiasPipeline")),
                     arg("identify_model").d(shared_debias_model.get()).t(Model), starstar("kwargs")},
                    from_debias_pipeline, kFromDebiasDoc);
    cb.method("get_debias_params_by_key", {arg("self"), arg("key")},
              [](Args& a) -> py::object {
                  return builtin("getattr")(a[0].attr("store").attr("bias_params"), a[1], py::none());
              },
              "The field `key` of the bias parameters, None when they have no such field.");
    cb.method("get_debias_params_all", {arg("self")}, store_field("bias_params"), "The bias parameters in the store.");
    cb.method("get_metrics_for_pipeline", {arg("self")}, store_field("computed_metrics"),
              "The overall metric results in the store.");
    cb.method("get_protected_metrics", {arg("self")}, store_field("protected_metrics"),
              "The per-group metric results in the store.");
    cb.method("get_diff_metrics", {arg("self")}, store_field("diff_metrics"),
              "The group-difference metric results in the store.");
    cb.method("get_issues", {arg("self")}, store_field("issues_summary"), "The issue summary of the last run.");
    cb.method("get_profile", {arg("self")}, store_field("profiler_dataframe_top5"),
              "The five most deviating features of every segment.");
    cb.method("get_dataset", {arg("self")}, store_field("dataset"), "The dataset the pipeline works on.");
    cb.method("auto_debias", {arg("self")}, [](Args&) -> py::object { return py::none(); },
              "Placeholder for building a default debias pipeline.");
    cb.method("run", {arg("self")}, identify_run, "Run the pipeline");
    IdentifyCls.set(cb.build(py::make_tuple(m.attr("Pipeline"))));
}

ModuleRegistrar reg("vorn_core.pipelines.identify_pipeline", body);

}  // namespace
}  // namespace vorn
