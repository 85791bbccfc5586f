// vorn_core.db.handlers: stores the pipelines' records when their events are raised.
#include "../py/binding.hpp"

namespace vorn {
namespace {

// The Pipeline class is imported when this is called, not when the module loads.
py::object pipeline_class() { return import_from("vorn_core.pipeline", "Pipeline"); }

VORN_SIGNATURE(StoreArgs, (pipeline, .t(pipeline_class())), (kind, .t(m.attr("PipelineType"))));
VORN_SIGNATURE(PipelineArgs, (pipeline, .t(pipeline_class())));
VORN_SIGNATURE(RepairPipelineArgs, (pipeline, .t(m.attr("RepairSegmentPipeline"))));
VORN_SIGNATURE(DataPipelineArgs, (data_pipeline, .t(m.attr("DataPipeline"))));

py::object store_pipeline(Args& a) {
    py::handle pipeline = a[StoreArgs::pipeline], kind = a[StoreArgs::kind];
    // The record is added and committed inside the session's context.
    with_context(global("get_session")(), [&](py::object session) -> py::object {
        py::object record = global("PipelineRecord").attr("to_db")(session, pipeline, kind);
        session.attr("add")(record);
        session.attr("commit")();
        // The committed record's id is copied back onto the pipeline. record_pipeline_run later
        // finds the stored record by that id.
        pipeline.attr("id") = record.attr("id");
        return py::none();
    });
    return py::none();
}

Impl store_as(const char* kind) {
    // The lambda captures the name of a PipelineType member ("DATA", "IDENTIFY" or "REPAIR") and
    // looks it up on each call.
    return [kind](Args& a) -> py::object {
        // each created handler has the pipeline as its one parameter
        global("store_pipeline")(a[PipelineArgs::pipeline], global("PipelineType").attr(kind));
        return py::none();
    };
}

py::object record_pipeline_run(Args& a) {
    py::handle pipeline = a[PipelineArgs::pipeline];
    with_context(global("get_session")(), [&](py::object session) -> py::object {
        py::object id = pipeline.attr("id");
        // No stored record (never stored, or stored elsewhere): the first
        // assignment below fails, before anything is changed.
        py::object record = id.is_none() ? py::none() : session.attr("get")(global("PipelineRecord"), id);
        py::setattr(record, "start_date", pipeline.attr("start_date"));
        py::setattr(record, "last_modified_date", global("datetime").attr("datetime").attr("utcnow")());
        // The outcome of the run, so a failed run does not look like one never run.
        py::setattr(record, "state", pipeline.attr("state"));
        py::object parent_id = pipeline.attr("parent_id");
        // parent_id is set only when it is truthy. A None or 0 parent leaves the stored value
        // unchanged.
        if (truth(parent_id)) py::setattr(record, "parent_id", parent_id);
        session.attr("add")(record);

        // All three metric getters run before any row is made. Each entry they return becomes one
        // MetricsRecord row. For example, two computed entries, one diff entry and no protected
        // entries give three rows.
        const std::pair<const char*, py::object> kinds[] = {
            {"computed", pipeline.attr("get_metrics_for_pipeline")()},
            {"diff", pipeline.attr("get_diff_metrics")()},
            {"protected", pipeline.attr("get_protected_metrics")()},
        };
        py::object metrics_record = global("MetricsRecord");
        for (auto& [kind, entries] : kinds)
            for (py::handle entry : entries) {
                // Linked from the row's side: appended to the record's metrics
                // without loading the rows that earlier runs stored.
                py::object row =
                    metrics_record(py::arg("kind") = kind, py::arg("result") = entry, py::arg("pipeline") = record);
                session.attr("add")(row);
            }
        // One commit stores the record's updated fields and all the new metric rows together.
        session.attr("commit")();
        return py::none();
    });
    return py::none();
}

// Is `handler` itself (not merely an equal object) registered for `event`?
bool registered(py::handle registry, py::handle event, py::handle handler) {
    py::object handlers = registry.attr("get")(event);
    if (handlers.is_none()) return false;
    // The check uses identity (`is`), not equality, as the comment on the function says.
    for (py::handle h : handlers)
        if (h.is(handler)) return true;
    return false;
}

// Called again it adds only what is missing: a handler registered twice
// would store each pipeline twice, and the second record collides.
py::object startup(Args&) {
    py::object register_handler = global("register_handler");
    py::object events = global("Events");
    // The registry is read from the events module directly, so handlers registered there by other
    // code are seen too.
    py::object registry = import_from("vorn_core.db.events", "EVENT_HANDLERS");
    const std::pair<const char*, const char*> registrations[] = {
        {"DATA_PIPELINE_CREATED", "store_data_pipeline_created"},
        {"DATA_PIPELINE_RUN", "record_pipeline_run"},
        {"IDENTIFY_PIPELINE_CREATED", "store_identify_pipeline_created"},
        {"IDENTIFY_PIPELINE_RUN", "record_pipeline_run"},
        {"REPAIR_PIPELINE_CREATED", "store_repair_pipeline_created"},
        {"REPAIR_PIPELINE_RUN", "record_pipeline_run"},
    };
    for (auto& [name, handler_name] : registrations) {
        // Each of the three run events shares the single record_pipeline_run handler. Each
        // creation event has its own storing handler.
        py::object event = events.attr(name), handler = global(handler_name);
        // On a second call of startup every pair is already registered, so nothing is added.
        if (!registered(registry, event, handler)) register_handler(event, handler);
    }
    return py::none();
}

void body(py::module_ m) {
    m.attr("__doc__") = py::str(
        R"(
Handle events within the library, storing things to the database as needed.

This keeps the database code apart from the data-science objects.
)");
    m.attr("datetime") = import("datetime");
    import_names(m, "typing", {"Type"});
    m.attr("vorn_core") = import("vorn_core");
    import_names(m, "vorn_core.pipelines", {"DataPipeline", "RepairSegmentPipeline"});
    import_names(m, "vorn_core.db.events", {"Events", "register_handler"});
    import_names(m, "vorn_core.db.models", {"MetricsRecord", "PipelineRecord", "PipelineType", "get_session"});
    py::list all;
    all.append("startup");
    m.attr("__all__") = all;

    // startup does the registering. Until it is called, raising these events stores nothing.
    def(m, {.name = "startup", .impl = startup});
    // The data handler's parameter is checked against DataPipeline. The identify handler accepts
    // any Pipeline.
    def(m, {.name = "store_data_pipeline_created",
            .doc = "When a data pipeline is created",
            .params = DataPipelineArgs::params(m),
            .impl = store_as("DATA")});
    def(m, {.name = "store_identify_pipeline_created",
            .doc = "Store details of a newly created identify pipeline",
            .params = PipelineArgs::params(m),
            .impl = store_as("IDENTIFY")});
    def(m, {.name = "store_repair_pipeline_created",
            .doc = "Store details of a newly created repair pipeline",
            .params = RepairPipelineArgs::params(m),
            .impl = store_as("REPAIR")});
    // The creation handlers call store_pipeline through this module name.
    def(m, {.name = "store_pipeline", .params = StoreArgs::params(m), .impl = store_pipeline});
    def(m, {.name = "record_pipeline_run", .params = PipelineArgs::params(m), .impl = record_pipeline_run});
}

ModuleRegistrar reg("vorn_core.db.handlers", body);

}  // namespace
}  // namespace vorn
