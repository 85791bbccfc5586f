// vorn_core.pipelines.evaluate_debias_pipeline: the identification again on a
// repaired dataset, to compare the issues before and after repair.
#include "common.hpp"

namespace vorn {
namespace {

VORN_SIGNATURE(InitArgs, (self), (data_pipeline, .none().t(m.attr("DataPipeline"))),
               (debias_pipeline, .none().t(m.attr("DebiasPipeline"))),
               (identify_pipeline, .none().t(m.attr("Pipeline"))), (name, .d(py::str("EvaluateDebiasPipeline"))),
               (steps, .d(py::list())), (store, .none().t(m.attr("Store"))), (random_seed, .d(py::int_(4))));

// Sets the plain attributes first, then hands the Python base constructor the caller's name and
// store with a one-step list, and only afterwards reads `self.store` back, so the defaults at the
// end land in whatever store the base constructor left on the object.
py::object evaluate_init(Args& a) {
    py::handle self = a[InitArgs::self];
    py::object debias = a.obj(InitArgs::debias_pipeline);
    py::object data_pipeline = a.obj(InitArgs::data_pipeline), identify = a.obj(InitArgs::identify_pipeline);
    // Any falsy value is rejected here, before a single attribute has been set, because both
    // fallbacks below read attributes of the debias pipeline.
    if (!truth(debias)) raise(PyExc_ValueError, "The debias_pipeline parameter cannot be None");
    self.attr("debias_pipeline") = debias;
    // A falsy argument falls back to the debias pipeline's own attribute. For example,
    // `EvaluateDebiasPipeline(debias_pipeline=d)` ends up with `self.data_pipeline is
    // d.data_pipeline`.
    self.attr("data_pipeline") = truth(data_pipeline) ? data_pipeline : debias.attr("data_pipeline");
    self.attr("identify_pipeline") = truth(identify) ? identify : debias.attr("identify_pipeline");
    self.attr("random_seed") = a[InitArgs::random_seed];
    // A fresh parentless Store keeps this evaluation's tables apart from the debias run's store,
    // which the `_initial_debias` getters read separately.
    self.attr("store") = global("Store")();
    // the one step, whatever `steps` holds
    py::list steps;
    steps.append(global("EvaluateSourcesBiasStep")());
    super_(self).attr("__init__")(py::arg("name") = a[InitArgs::name], py::arg("steps") = steps,
                                  py::arg("store") = a[InitArgs::store]);
    py::object own = self.attr("store");
    // Each field in kEvaluatedFields gets its own new empty list, never one list shared between
    // fields, through the store's set_default.
    for (const char* field : kEvaluatedFields) own.attr("set_default")(field, py::list());
    // The evaluation is recorded as a child of the debias pipeline it evaluates.
    self.attr("parent_id") = debias.attr("id");
    return py::none();
}

// A field of the evaluation's own store, falling back to `fallback()` when the
// store has none; the store's own error stands when the fallback fails too.
py::object own_or(py::handle self, const char* field, const std::function<py::object()>& fallback) {
    py::object missing;
    // attr_or_missing yields an empty object when the store lacks the field, and keeps the store's
    // error in `missing` for later.
    if (py::object own = attr_or_missing(self.attr("store"), field, &missing)) return own;
    try {
        return fallback();
    } catch (py::error_already_set& e) {
        // Only AttributeError and IndexError from the fallback are absorbed, for example an empty
        // `repaired_datasets` list. Any other error from the fallback propagates unchanged.
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_IndexError)) throw;
    }
    // The store's own lookup error is raised, not the fallback's, so the caller sees the field
    // that was asked for.
    raise_again(missing);
}

// The dataset that the evaluation identified on (the debias pipeline's first
// repaired dataset), unless the caller's store holds one.
py::object evaluated_dataset(py::handle self) {
    // Index 0 takes the first repaired dataset, whereas `from_debias_pipeline` in the identify
    // module takes the last one (-1).
    return own_or(self, "dataset",
                  [self] { return self.attr("debias_pipeline").attr("store").attr("repaired_datasets")[py::int_(0)]; });
}

// ... and the bias parameters it ran with (the data pipeline's).
py::object evaluated_bias_params(Args& a) {
    py::handle self = a[SelfArgs::self];
    return own_or(self, "bias_params", [self] { return self.attr("data_pipeline").attr("store").attr("bias_params"); });
}

// The store is read on every call rather than captured, so a later run that replaces the field is
// seen. `field` must outlive the method, and every caller here passes a string literal.
Impl own_field(const char* field) {
    return [field](Args& a) -> py::object { return a[SelfArgs::self].attr("store").attr(field); };
}

// Same as own_field, but it goes through `self.debias_pipeline` at call time, so reassigning that
// attribute changes what is returned.
Impl debias_field(const char* field) {
    return
        [field](Args& a) -> py::object { return a[SelfArgs::self].attr("debias_pipeline").attr("store").attr(field); };
}

VORN_SIGNATURE(LookupArgs, (self), (name));

py::object segment_by_label(Args& a) {
    py::handle self = a[LookupArgs::self];
    // The dataset is passed as a callback, so it is only looked up (and may only fail) when
    // segment_rows asks for it.
    return segment_rows(self, a[LookupArgs::name], [self] { return evaluated_dataset(self); });
}

void body(py::module_ m) {
    // The imports must come first: InitArgs::params(m) and cb.build read these names from the
    // module.
    import_names(m, "vorn_core.pipeline", {"Pipeline"});
    import_names(m, "vorn_core.store", {"Store"});
    import_names(m, "vorn_core.pipelines.data_pipeline", {"DataPipeline"});
    import_names(m, "vorn_core.pipelines.debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"});

    ClassBuilder cb(m, "EvaluateDebiasPipeline");
    cb.doc(debias_doc("Pipeline evaluates the results of the debias process from the DebiasPipeline. ").c_str());
    cb.method({.name = "__init__", .params = InitArgs::params(m), .impl = evaluate_init});
    // Captures `cb` by reference, so it is only valid while `cb` is alive, which is before build
    // at the end of body.
    auto getter = [&](const std::string& name, Impl impl, const char* doc = nullptr) {
        self_method(cb, name, doc, std::move(impl));
    };
    getter("init_steps", returns_none());
    getter("auto_debias", returns_none(), R"(Default place to generate "Vornai" default Debiase Pipeline)");
    getter("get_debias_params_all", evaluated_bias_params, "used to return all bias params artefacts in project");
    getter("get_dataset", [](Args& a) -> py::object { return evaluated_dataset(a[SelfArgs::self]); });

    // each table twice: after repair (this store), and from the debias run (its store)
    const std::pair<const char*, const char*> tables[] = {{"issues_dataframe_final", "issues_dataframe_final"},
                                                          {"corr_dataframe_clean", "corr_dataframe_clean"},
                                                          {"proxy_dataframe_clean", "proxy_dataframe_clean"},
                                                          {"profiler_dataframe_clean", "profiler_dataframe_clean"},
                                                          {"profiler_dataframe_top5", "profiler_dataframe_top5"},
                                                          {"profiler_issues_summary", "issues_summary"}};
    // Each pair gives two methods. For example, {"profiler_issues_summary", "issues_summary"}
    // makes get_profiler_issues_summary_after_repair, which reads this store's issues_summary, and
    // get_profiler_issues_summary_initial_debias, which reads the debias store's issues_summary.
    for (auto& [table, field] : tables) {
        getter(std::string("get_") + table + "_after_repair", own_field(field));
        getter(std::string("get_") + table + "_initial_debias", debias_field(field));
    }
    getter("get_identify_segment_labels", own_field("segment_labels"),
           " Return segment labels from the Identify method ran on the repaired dataset");
    getter(
        "get_identify_segment_all_labels", [](Args& a) -> py::object { return segment_all_labels(a[SelfArgs::self]); },
        " Return all segment labels from the Identify method ran on the repaired dataset");
    // (nine blanks after "Identify": part of the text)
    cb.method({.name = "get_identify_segment_by_label",
               .doc = " Returns the rows in the dataset that were flagged by the Identify         method ran on the "
                      "repaired dataset based on segment label ",
               .params = LookupArgs::params(m),
               .impl = segment_by_label});
    // Built last, after every method is registered, with Pipeline as the single base class.
    cb.build(py::make_tuple(m.attr("Pipeline")));
}

ModuleRegistrar reg("vorn_core.pipelines.evaluate_debias_pipeline", body);

}  // namespace
}  // namespace vorn
