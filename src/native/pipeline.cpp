// vorn_core.pipeline: Pipeline, Step and PipelineState.
#include "py/binding.hpp"
#include "py/recursion.hpp"

namespace vorn {
namespace {

Ref PipelineCls, StoreCls, StateEnum, Idle, Running, Failed, Complete;
Ref DatetimeNow, UTC;

py::object utcnow() {
    // naive UTC
    py::object now = DatetimeNow.get()(UTC.get());
    py::dict kw;
    kw["tzinfo"] = py::none();
    return now.attr("replace")(**kw);
}

// obj.name(*args) through vectorcall, without a bound method or an args tuple
template <class... A>
void call_method(py::handle obj, py::handle name, A... args) {
    PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
    PyObject* r = PyObject_VectorcallMethod(name.ptr(), argv, sizeof...(A) + 1, nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

void info(py::handle log, py::handle text) { call_method(log, VORN_STR("info"), text); }

// Runs `body`; an exception derived from Exception is handed to `on_error`
// (with its traceback attached), anything else propagates.
template <class Body, class OnError>
bool guarded(Body&& body, OnError&& on_error) {
    try {
        python_errors(body);
        return true;
    } catch (py::error_already_set& e) {
        if (!is_exception_subclass(e)) throw;
        on_error(exception_value(e));
        return false;
    }
}

py::object pipeline_init(Args& a) {
    py::handle self = a[0];
    py::handle store = a[3], inherit_store = a[4];
    self.attr("name") = a[1];
    self.attr("steps") = a[2];
    py::object chosen;
    bool assign = true;
    if (truth(store)) {
        chosen = py::reinterpret_borrow<py::object>(store);
    } else if (truth(inherit_store)) {
        chosen = StoreCls.get()(py::arg("parent_store") = inherit_store);
    } else if (!has_attr(self, py::str("store"))) {
        chosen = StoreCls.get()();
    } else {
        chosen = self.attr("store");
        assign = false;
    }
    if (assign) self.attr("store") = chosen;
    chosen.attr("set_pipeline")(self);
    self.attr("state") = Idle.get();
    self.attr("deleted") = false;
    self.attr("child_pipelines") = py::list();
    self.attr("id") = py::none();
    py::module_ m = py::reinterpret_borrow<py::module_>(PyImport_AddModule("vorn_core.pipeline"));
    self.attr("log") = m.attr("logger").attr("getChild")(a[1]);
    self.attr("parent_id") = py::none();
    self.attr("start_date") = py::none();
    return py::none();
}

py::object pipeline_init_steps(Args& a) {
    if (truth(a[0].attr("steps"))) return py::none();
    raise(PyExc_NotImplementedError, "Pipeline must define steps");
}

py::object pipeline_run(Args& a) {
    py::handle self = a[0];
    // a pipeline among its own phases, or phases nested very deep
    RecursionGuard guard;
    call_method(self, VORN_STR("init_steps"));
    info(self.attr(VORN_STR("log")), VORN_STR("Starting pipeline"));
    self.attr(VORN_STR("start_date")) = utcnow();
    self.attr(VORN_STR("state")) = Running.get();
    bool ok = guarded(
        [&] {
            py::object steps = self.attr(VORN_STR("steps"));
            for (py::handle el : steps) {
                int is_phase = PyObject_IsInstance(el.ptr(), PipelineCls.ptr());
                if (is_phase < 0) throw py::error_already_set();
                if (is_phase) {
                    info(self.attr(VORN_STR("log")), VORN_STR("Start Phase ") + el.attr(VORN_STR("name")));
                    if (!truth(el.attr(VORN_STR("parent_id")))) {
                        py::object pid = self.attr(VORN_STR("parent_id"));
                        el.attr(VORN_STR("parent_id")) = truth(pid) ? pid : self.attr(VORN_STR("id"));
                    }
                    el.attr(VORN_STR("store")) = self.attr(VORN_STR("store"));
                    call_method(el, VORN_STR("run"));
                    info(self.attr(VORN_STR("log")), VORN_STR("Completed Phase ") + el.attr(VORN_STR("name")));
                } else {
                    py::object log = self.attr(VORN_STR("log"));
                    info(log, VORN_STR("Start step ") + py::str(el));
                    call_method(el, VORN_STR("execute"), log, self);
                    // the step's text as it is now: execute may have changed it
                    info(self.attr(VORN_STR("log")), VORN_STR("Completed step ") + py::str(el));
                }
            }
            self.attr(VORN_STR("state")) = Complete.get();
        },
        [&](py::object exc) {
            py::object log = self.attr(VORN_STR("log"));
            log.attr(VORN_STR("error"))("Execution failed.");
            log_exception(log, exc);
            self.attr(VORN_STR("state")) = Failed.get();
        });
    if (ok) info(self.attr(VORN_STR("log")), VORN_STR("Completed pipeline"));
    return py::none();
}

py::object pipeline_delete(Args& a) {
    py::handle self = a[0];
    RecursionGuard guard;  // child_pipelines may hold the pipeline itself
    self.attr("deleted") = true;
    py::object children = self.attr("child_pipelines");
    for (py::handle c : children) c.attr("delete")();
    if (truth(children)) {
        py::list names;
        for (py::handle c : children) names.append(c.attr("name"));
        self.attr("log").attr("warning")(py::str("Also deleted child pipelines: ") + py::str(", ").attr("join")(names));
    }
    return py::none();
}

py::object pipeline_undelete(Args& a) {
    py::handle self = a[0], id = a[1];
    RecursionGuard guard;
    // `==` alone, as the expression: PyObject_RichCompareBool would take
    // identity for equality, so a NaN id would match itself
    if (truth(steal(PyObject_RichCompare(id.ptr(), self.attr("id").ptr(), Py_EQ)))) {
        self.attr("deleted") = false;
        return py::reinterpret_borrow<py::object>(self);
    }
    for (py::handle c : self.attr("child_pipelines")) {
        py::object found = c.attr("undelete")(id);
        if (truth(found)) return found;
    }
    return py::none();
}

py::object pipeline_repr(Args& a) {
    py::handle self = a[0];
    RecursionGuard guard(" while getting the repr of an object");  // a pipeline among its own steps
    py::list parts;
    for (py::handle s : self.attr("steps")) parts.append(py::repr(s));
    return py::str("<Pipeline [") + self.attr("name") + py::str("]: ") + py::str("->").attr("join")(parts) +
           py::str(">");
}

void body(py::module_ m) {
    py::object logging = import("logging");
    py::object sys = import("sys");
    StoreCls.set(import_from("vorn_core.store", "Store"));
    m.attr("Store") = StoreCls.get();
    m.attr("logging") = logging;
    py::object List = typing("List");
    m.attr("List") = List;
    py::object str = builtin("str");

    py::object datetime = import("datetime");
    DatetimeNow.set(datetime.attr("datetime").attr("now"));
    UTC.set(datetime.attr("timezone").attr("utc"));
    StateEnum.set(make_enum(m, "PipelineState",
                            {{"IDLE", py::int_(0)}, {"RUNNING", py::int_(1)}, {"FAILED", py::int_(2)},
                             {"COMPLETE", py::int_(3)}}));
    Idle.set(StateEnum.get().attr("IDLE"));
    Running.set(StateEnum.get().attr("RUNNING"));
    Failed.set(StateEnum.get().attr("FAILED"));
    Complete.set(StateEnum.get().attr("COMPLETE"));

    logging.attr("basicConfig")(py::arg("stream") = sys.attr("stdout"), py::arg("level") = logging.attr("INFO"));
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

    py::object Store = StoreCls.get();
    ClassBuilder pb(m, "Pipeline");
    pb.doc("A named, ordered list of steps run one after another on a shared store.\n\n"
           "A pipeline inside another pipeline's steps runs as a phase on the parent's store.");
    pb.method("__init__",
              {arg("self"), arg("name").t(str), arg("steps").none().t(typing_list_of("Step")),
               arg("store").none().t(Store), arg("inherit_store").none().t(Store)},
              pipeline_init);
    pb.method("init_steps", {arg("self")}, pipeline_init_steps);
    pb.method("delete", {arg("self")}, pipeline_delete);
    pb.method("undelete", {arg("self"), arg("data_pipeline_id").t(str)}, pipeline_undelete);
    pb.method("run", {arg("self")}, pipeline_run);
    pb.method("__repr__", {arg("self")}, pipeline_repr, nullptr, str);
    PipelineCls.set(pb.build());

    ClassBuilder sb(m, "Step");
    sb.doc("A unit of work of a pipeline.");
    sb.method("__init__", {arg("self")}, [](Args&) -> py::object { return py::none(); });
    sb.abstract_method("execute",
                       {arg("self"), arg("log").t(logging.attr("Logger")), arg("pipeline").t(PipelineCls.get()),
                        starstar("kwargs")},
                       [](Args&) -> py::object { return py::none(); }, nullptr, py::none());
    sb.method("__repr__", {arg("self")},
              [](Args& a) -> py::object {
                  return py::str("<Step: ") + py::type::of(a[0]).attr("__name__") + py::str(">");
              },
              nullptr, str);
    sb.build(py::tuple(), import("abc").attr("ABCMeta"));
}

ModuleRegistrar reg("vorn_core.pipeline", body);

}  // namespace
}  // namespace vorn
