// vorn_core.pipelines.evaluate_debias_pipeline: the identification again on a
// repaired dataset, to compare the issues before and after repair.
#include "common.hpp"

namespace vorn {
namespace {

Ref EvaluateCls;

bool truth(py::handle obj) { return py::bool_(py::reinterpret_borrow<py::object>(obj)); }

py::object evaluate_init(Args& a) {
    py::handle self = a[0];
    py::object data_pipeline = a.obj(1), debias = a.obj(2), identify = a.obj(3), name = a.obj(4);
    py::object store = a.obj(6), random_seed = a.obj(7);
    py::module_ m = py::reinterpret_borrow<py::module_>(PyImport_AddModule("vorn_core.pipelines.evaluate_debias_pipeline"));
    if (!truth(debias)) raise(PyExc_ValueError, "The debias_pipeline parameter cannot be None");
    self.attr("debias_pipeline") = debias;
    self.attr("data_pipeline") = truth(data_pipeline) ? data_pipeline : debias.attr("data_pipeline");
    self.attr("identify_pipeline") = truth(identify) ? identify : debias.attr("identify_pipeline");
    self.attr("random_seed") = random_seed;
    self.attr("store") = global_name(m, "Store")();
    py::list steps;
    steps.append(global_name(m, "EvaluateSourcesBiasStep")());
    builtin("super")(EvaluateCls.get(), self)
        .attr("__init__")(py::arg("name") = name, py::arg("steps") = steps, py::arg("store") = store);
    py::object own = self.attr("store");
    for (const char* field : kEvaluatedFields) own.attr("set_default")(field, py::list());
    self.attr("parent_id") = debias.attr("id");
    return py::none();
}

// A field of the evaluation's own store, falling back to `fallback()` when the
// store has none; the store's own error stands when the fallback fails too.
py::object own_or(py::handle self, const char* field, const std::function<py::object()>& fallback) {
    try {
        return self.attr("store").attr(field);
    } catch (py::error_already_set& missing) {
        if (!missing.matches(PyExc_AttributeError)) throw;
        try {
            return fallback();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_IndexError)) throw;
        }
        throw;
    }
}

// The dataset that the evaluation identified on (the debias pipeline's first
// repaired dataset), unless the caller's store holds one.
py::object evaluated_dataset(py::handle self) {
    return own_or(self, "dataset", [self] {
        return self.attr("debias_pipeline").attr("store").attr("repaired_datasets")[py::int_(0)];
    });
}

Impl own_field(const char* field) {
    return [field](Args& a) -> py::object { return a[0].attr("store").attr(field); };
}

Impl debias_field(const char* field) {
    return [field](Args& a) -> py::object { return a[0].attr("debias_pipeline").attr("store").attr(field); };
}

void body(py::module_ m) {
    import_names(m, "vorn_core.pipeline", {"Pipeline"});
    import_names(m, "vorn_core.store", {"Store"});
    import_names(m, "vorn_core.pipelines.data_pipeline", {"DataPipeline"});
    import_names(m, "vorn_core.pipelines.debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"});

    ClassBuilder cb(m, "EvaluateDebiasPipeline");
    cb.doc("Pipeline evaluates the results of the debias process from the DebiasPipeline.  \n\n" VORN_DEBIAS_PARAMS_DOC);
    cb.method("__init__",
              {arg("self"), arg("data_pipeline").none().t(m.attr("DataPipeline")),
               arg("debias_pipeline").none().t(m.attr("DebiasPipeline")),
               arg("identify_pipeline").none().t(m.attr("Pipeline")), arg("name").d(py::str("EvaluateDebiasPipeline")),
               arg("steps").d(py::list()), arg("store").none().t(m.attr("Store")), arg("random_seed").d(py::int_(4))},
              evaluate_init);
    cb.method("init_steps", {arg("self")}, [](Args&) -> py::object { return py::none(); });
    cb.method("auto_debias", {arg("self")}, [](Args&) -> py::object { return py::none(); },
              "Default place to generate \"Vornai\" default Debiase Pipeline");
    cb.method(
        "get_debias_params_all", {arg("self")},
        [](Args& a) -> py::object {
            py::handle self = a[0];
            return own_or(self, "bias_params",
                          [self] { return self.attr("data_pipeline").attr("store").attr("bias_params"); });
        },
        "used to return all bias params artefacts in project");
    cb.method("get_dataset", {arg("self")}, [](Args& a) -> py::object { return evaluated_dataset(a[0]); });

    const std::pair<const char*, const char*> tables[] = {
        {"issues_dataframe_final", "issues_dataframe_final"}, {"corr_dataframe_clean", "corr_dataframe_clean"},
        {"proxy_dataframe_clean", "proxy_dataframe_clean"},   {"profiler_dataframe_clean", "profiler_dataframe_clean"},
        {"profiler_dataframe_top5", "profiler_dataframe_top5"}, {"profiler_issues_summary", "issues_summary"}};
    for (auto& [getter, field] : tables) {
        std::string after = std::string("get_") + getter + "_after_repair";
        std::string initial = std::string("get_") + getter + "_initial_debias";
        cb.method(after.c_str(), {arg("self")}, own_field(field));
        cb.method(initial.c_str(), {arg("self")}, debias_field(field));
    }
    cb.method("get_identify_segment_labels", {arg("self")}, own_field("segment_labels"),
              " Return segment labels from the Identify method ran on the repaired dataset");
    cb.method("get_identify_segment_all_labels", {arg("self")},
              [](Args& a) -> py::object { return segment_all_labels(a[0]); },
              " Return all segment labels from the Identify method ran on the repaired dataset");
    cb.method(
        "get_identify_segment_by_label", {arg("self"), arg("name")},
        [](Args& a) -> py::object {
            py::handle self = a[0];
            return segment_rows(self, a[1], [self] { return evaluated_dataset(self); });
        },
        " Returns the rows in the dataset that were flagged by the Identify         method ran on the repaired "
        "dataset based on segment label ");
    EvaluateCls.set(cb.build(py::make_tuple(m.attr("Pipeline"))));
}

ModuleRegistrar reg("vorn_core.pipelines.evaluate_debias_pipeline", body);

}  // namespace
}  // namespace vorn
