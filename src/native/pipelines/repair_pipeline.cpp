// vorn_core.pipelines.repair_pipeline: repairs the training rows by resampling
// segments.
#include "../py/binding.hpp"

namespace vorn {
namespace {

Ref RepairCls, this_module;

py::object global(const char* name) { return global_name(this_module.get(), name); }

void raise_event(const char* event, py::handle self) {
    global("handle_event")(global("Events").attr(event), self);
}

py::object repair_init(Args& a) {
    py::handle self = a[0];
    py::object pipeline = a.obj(1), steps = a.obj(2), store = a.obj(3);
    self.attr("debias_metrics") = a[4];
    self.attr("name") = a[5];
    self.attr("random_seed") = a[6];

    if (py::bool_(store)) {
        self.attr("store") = store;
    } else if (py::bool_(pipeline)) {
        py::dict kw;
        kw["parent_store"] = pipeline.attr("store");
        self.attr("store") = global("Store")(**kw);
    } else {
        self.attr("store") = global("Store")();
    }
    py::object own = self.attr("store");
    // the result lists of the chain are shared; only missing ones are made here
    for (const char* field : {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"}) {
        PyObject* v = PyObject_GetAttrString(own.ptr(), field);
        if (v) {
            Py_DECREF(v);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        own.attr(field) = py::list();
    }

    if (!py::bool_(steps)) {
        py::dict kw;
        kw["ratio_resample"] = 1;
        py::list defaults;
        defaults.append(global("ResampleUnbiasedSegmentsStep")(**kw));
        steps = defaults;
    }
    self.attr("steps") = steps;

    py::dict kw;
    kw["name"] = a[5];
    kw["steps"] = steps;
    kw["store"] = self.attr("store");
    builtin("super")(RepairCls.get(), self).attr("__init__")(**kw);
    if (py::bool_(pipeline)) self.attr("parent_id") = pipeline.attr("id");
    raise_event("REPAIR_PIPELINE_CREATED", self);
    return py::none();
}

py::object repair_run(Args& a) {
    py::handle self = a[0];
    builtin("super")(RepairCls.get(), self).attr("run")();
    raise_event("REPAIR_PIPELINE_RUN", self);
    return py::none();
}

Impl returns_none() {
    return [](Args&) -> py::object { return py::none(); };
}

Impl returns_new_list() {
    return [](Args&) -> py::object { return py::list(); };
}

void body(py::module_ m) {
    this_module.set(m);
    import_names(m, "vorn_core.pipeline", {"Pipeline"});
    import_names(m, "vorn_core.store", {"Store"});
    import_names(m, "vorn_core.db.events", {"Events", "handle_event"});
    import_star(m, "vorn_core.pipelines.steps");

    ClassBuilder cb(m, "RepairSegmentPipeline");
    cb.method("__init__",
              {arg("self"), arg("pipeline").none().t(m.attr("Pipeline")), arg("steps").none(), arg("store").none(),
               arg("debias_metrics").none(), arg("name").d(py::str("RepairPipeline")), arg("random_seed").d(py::int_(4))},
              repair_init);
    cb.method("get_debias_params_by_key", {arg("self"), arg("key")}, returns_none(),
              "used to return bias params artefacts logged by Name");
    cb.method("get_debias_params_all", {arg("self")}, returns_new_list(),
              "used to return all bias params artefacts in project");
    cb.method("get_metrics_for_pipeline", {arg("self")}, returns_new_list(),
              "return metrics calculated on dataset in pipeline");
    cb.method("get_protected_metrics", {arg("self")}, returns_new_list(), "return dict with protected metrics");
    cb.method("get_diff_metrics", {arg("self")}, returns_new_list());
    cb.method("get_dataset", {arg("self")}, [](Args& a) -> py::object { return a[0].attr("store").attr("dataset"); });
    cb.method("auto_debias", {arg("self")}, returns_none(),
              "Default place to generate \"Vornai\" default Debiase Pipeline");
    cb.method("run", {arg("self")}, repair_run);
    RepairCls.set(cb.build(py::make_tuple(m.attr("Pipeline"))));
}

ModuleRegistrar reg("vorn_core.pipelines.repair_pipeline", body);

}  // namespace
}  // namespace vorn
