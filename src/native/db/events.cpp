// vorn_core.db.events: the event registry between the pipelines and persistence.
#include "../py/binding.hpp"

namespace vorn {
namespace {

py::object handlers_of(py::handle event) {
    py::module_ m = py::reinterpret_borrow<py::module_>(PyImport_AddModule("vorn_core.db.events"));
    return m.attr("EVENT_HANDLERS").attr("get")(event, py::list());
}

void body(py::module_ m) {
    m.attr("__doc__") = py::str("\nDecoupling database and rest of apps.\n");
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
    m.attr("EVENT_HANDLERS") = collections.attr("defaultdict")(builtin("list"));
    def(m, {.name = "register_handler",
            .params = {arg("event_type"), arg("handler")},
            .impl = [](Args& a) -> py::object {
                py::module_ mod = py::reinterpret_borrow<py::module_>(PyImport_AddModule("vorn_core.db.events"));
                mod.attr("EVENT_HANDLERS")[a[0]].attr("append")(a[1]);
                return py::none();
            }});
    def(m, {.name = "handle_event",
            .params = {arg("event_name"), star("args")},
            .impl = [](Args& a) -> py::object {
                py::object handlers = handlers_of(a[0]);
                PyObject* args = a[1].ptr();
                // by position up to the current end: a handler added while
                // raising runs in the same raise
                for (Py_ssize_t i = 0; i < (Py_ssize_t)py::len(handlers); ++i) {
                    py::object h = handlers[py::int_(i)];
                    PyObject* r = PyObject_Call(h.ptr(), args, nullptr);
                    if (!r) throw py::error_already_set();
                    Py_DECREF(r);
                }
                return py::none();
            }});
    py::list all;
    for (auto n : {"handle_event", "register_handler", "Events"}) all.append(n);
    m.attr("__all__") = all;
}

void db_body(py::module_) {}

ModuleRegistrar reg("vorn_core.db.events", body);
ModuleRegistrar reg_db("vorn_core.db", db_body, true);

}  // namespace
}  // namespace vorn
