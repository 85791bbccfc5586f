// vorn_core.pipelines.repair_pipeline: repairs the training rows by resampling
// segments.
#include "common.hpp"

namespace vorn {
namespace {

// The signature includes `debias_metrics`, stored but not used by any step here, and a seed that
// defaults to 4.
VORN_SIGNATURE(InitArgs, (self), (pipeline, .none().t(m.attr("Pipeline"))), (steps, .none()), (store, .none()),
               (debias_metrics, .none()), (name, .d(py::str("RepairPipeline"))), (random_seed, .d(py::int_(4))));

py::object repair_init(Args& a) {
    using A = InitArgs;
    py::handle self = a[A::self];
    py::object pipeline = a.obj(A::pipeline), steps = a.obj(A::steps), store = a.obj(A::store);
    self.attr("debias_metrics") = a[A::debias_metrics];
    self.attr("name") = a[A::name];
    self.attr("random_seed") = a[A::random_seed];

    // The order of precedence is: an explicit store, then a child of the parent pipeline's store,
    // then a fresh Store.
    if (truth(store)) {
        self.attr("store") = store;
    } else if (truth(pipeline)) {
        py::dict kw;
        kw["parent_store"] = pipeline.attr("store");
        self.attr("store") = global("Store")(**kw);
    } else {
        self.attr("store") = global("Store")();
    }
    py::object own = self.attr("store");
    // the result lists of the chain are shared; only missing ones are made here
    for (const char* field : {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"}) {
        // A field already reachable through this store is kept, so results that steps extend in
        // place stay shared with the chain.
        if (!attr_or_missing(own, field)) own.attr(field) = py::list();
    }

    // A falsy `steps`, None or an empty list, gets a single ResampleUnbiasedSegmentsStep with
    // ratio_resample 1.
    if (!truth(steps)) {
        py::dict kw;
        kw["ratio_resample"] = 1;
        py::list defaults;
        defaults.append(global("ResampleUnbiasedSegmentsStep")(**kw));
        steps = defaults;
    }
    self.attr("steps") = steps;

    py::dict kw;
    kw["name"] = a[A::name];
    kw["steps"] = steps;
    // Unlike the identify pipeline, the base constructor gets the store resolved above, not the
    // raw argument.
    kw["store"] = self.attr("store");
    super_(self).attr("__init__")(**kw);
    // parent_id is only set when a parent pipeline was given; a store alone gives no parent.
    if (truth(pipeline)) self.attr("parent_id") = pipeline.attr("id");
    raise_event("REPAIR_PIPELINE_CREATED", self);
    return py::none();
}

VORN_SIGNATURE(KeyArgs, (self), (key));

void body(py::module_ m) {
    import_names(m, "vorn_core.pipeline", {"Pipeline"});
    import_names(m, "vorn_core.store", {"Store"});
    import_names(m, "vorn_core.db.events", {"Events", "handle_event"});
    import_star(m, "vorn_core.pipelines.steps");

    ClassBuilder cb(m, "RepairSegmentPipeline");
    auto getter = [&](const char* name, Impl impl, const char* doc = nullptr) {
        self_method(cb, name, doc, std::move(impl));
    };
    cb.method({.name = "__init__", .params = InitArgs::params(m), .impl = repair_init});
    // It returns None whatever the key is.
    cb.method({.name = "get_debias_params_by_key",
               .doc = "used to return bias params artefacts logged by Name",
               .params = KeyArgs::params(m),
               .impl = returns_none()});
    // A new empty list on every call, never the store's lists.
    getter("get_debias_params_all", returns_new_list(), "used to return all bias params artefacts in project");
    getter("get_metrics_for_pipeline", returns_new_list(), "return metrics calculated on dataset in pipeline");
    getter("get_protected_metrics", returns_new_list(), "return dict with protected metrics");
    getter("get_diff_metrics", returns_new_list());
    getter("get_dataset", store_field("dataset"));
    getter("auto_debias", returns_none(), R"(Default place to generate "Vornai" default Debiase Pipeline)");
    getter("run", run_then_raise("REPAIR_PIPELINE_RUN"));
    cb.build(py::make_tuple(m.attr("Pipeline")));
}

ModuleRegistrar reg("vorn_core.pipelines.repair_pipeline", body);

}  // namespace
}  // namespace vorn
