// vorn_core.db.events: the event registry between the pipelines and persistence.
#include "../py/binding.hpp"

namespace vorn {
namespace {

// The handler's signature takes an event type and the handler to register for it.
VORN_SIGNATURE(RegisterArgs, (event_type), (handler));
VORN_SIGNATURE(HandleArgs, (event_name), (args, .star()));

py::object register_handler(Args& a) {
    // EVENT_HANDLERS is a defaultdict of lists, so indexing an event that has never been seen
    // creates its empty list. Handlers are kept in the order they were registered. Nothing here
    // checks for duplicates, so a handler registered twice is called twice on each raise.
    global("EVENT_HANDLERS")[a[RegisterArgs::event_type]].attr("append")(a[RegisterArgs::handler]);
    return py::none();
}

py::object handle_event(Args& a) {
    // `dict.get` with a default does not call the defaultdict's factory. Raising an event that has
    // no handlers therefore calls nothing and adds no key to the registry.
    py::object handlers = global("EVENT_HANDLERS").attr("get")(a[HandleArgs::event_name], py::list());
    PyObject* args = a[HandleArgs::args].ptr();
    // by position up to the current end: a handler added while raising runs
    // in the same raise
    for (Py_ssize_t i = 0; i < (Py_ssize_t)py::len(handlers); ++i) {
        py::object h = handlers[py::int_(i)];
        // The starred arguments go to each handler as one positional tuple, with no keywords. The
        // handler's return value is discarded.
        steal(PyObject_Call(h.ptr(), args, nullptr));
    }
    return py::none();
}

void body(py::module_ m) {
    m.attr("__doc__") = py::str(R"(
Decoupling database and rest of apps.
)");
    py::object collections = import("collections");
    m.attr("collections") = collections;
    m.attr("Enum") = import("enum").attr("Enum");
    make_enum(m, "Events",
              {{"DATA_PIPELINE_CREATED", py::str("data-pipeline-created")},
               {"DATA_PIPELINE_RUN", py::str("data-pipeline-run")},
               {"IDENTIFY_PIPELINE_CREATED", py::str("identify-pipeline-created")},
               {"IDENTIFY_PIPELINE_RUN", py::str("identify-pipeline-run")},
               {"REPAIR_PIPELINE_CREATED", py::str("repair-pipeline-created")},
               {"REPAIR_PIPELINE_RUN", py::str("repair-pipeline-run")}});
    // This is the registry shared by register_handler and handle_event. It maps each event to the
    // list of its handlers.
    m.attr("EVENT_HANDLERS") = collections.attr("defaultdict")(builtin("list"));
    def(m, {.name = "register_handler", .params = RegisterArgs::params(m), .impl = register_handler});
    def(m, {.name = "handle_event", .params = HandleArgs::params(m), .impl = handle_event});
    py::list all;
    // Only the event enum and the two functions are exported.
    for (auto n : {"handle_event", "register_handler", "Events"}) all.append(n);
    m.attr("__all__") = all;
}

void db_body(py::module_) {}

ModuleRegistrar reg("vorn_core.db.events", body);
ModuleRegistrar reg_db("vorn_core.db", db_body, true);

}  // namespace
}  // namespace vorn
