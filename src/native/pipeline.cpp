// vorn_core.pipeline: Pipeline, Step and PipelineState.
#include "py/binding.hpp"

namespace vorn {
namespace {

// Set once by body at import and read by utcnow, so each run's start_date goes through the objects
// captured then.
Ref DatetimeNow, UTC;  // datetime internals, not names of this module

// Parameters of Pipeline.__init__, read by pipeline_init through a[InitArgs::...]; the annotations
// use m.attr("Store"), so body must put Store on the module before define_pipeline builds these
// params.
VORN_SIGNATURE(InitArgs, (self), (name, .t(builtin("str"))), (steps, .none().t(typing_list_of("Step"))),
               (store, .none().t(m.attr("Store"))), (inherit_store, .none().t(m.attr("Store"))));
VORN_SIGNATURE(UndeleteArgs, (self), (data_pipeline_id, .t(builtin("str"))));
// Signature of the abstract Step.execute: run_step passes the pipeline's log and the pipeline
// itself, in that order, and nothing for kwargs.
VORN_SIGNATURE(ExecuteArgs, (self), (log, .t(m.attr("logging").attr("Logger"))), (pipeline, .t(m.attr("Pipeline"))),
               (kwargs, .starstar()));

// PipelineState.<member> as the module has it now. Enum members cannot be
// reassigned, so they are looked up once per PipelineState class.
enum class State { Idle, Running, Failed, Complete };

// The order of names below must match the order of State, since a State value is used as the index
// into members.
py::object state(State which) {
    static PyObject* cls = nullptr;  // the class the members below belong to (process lifetime)
    static PyObject* members[4] = {};
    py::object current = global(VORN_STR("PipelineState"));
    // Every lookup from a new class is done into found before anything is replaced, so a missing
    // member throws and leaves the old cache intact. cls keeps its own reference, so its address
    // cannot be reused by another object while it is compared here.
    if (current.ptr() != cls) {
        const char* names[4] = {"IDLE", "RUNNING", "FAILED", "COMPLETE"};
        PyObject* found[4];
        for (int i = 0; i < 4; ++i) found[i] = py::object(current.attr(names[i])).release().ptr();
        for (int i = 0; i < 4; ++i) Py_XSETREF(members[i], found[i]);
        Py_XSETREF(cls, current.inc_ref().ptr());
    }
    return py::reinterpret_borrow<py::object>(members[static_cast<int>(which)]);
}

py::object utcnow() {
    // datetime.now(timezone.utc).replace(tzinfo=None): naive UTC, through
    // vectorcall (no argument tuple or keyword dict per run)
    PyObject* tz = UTC.ptr();
    // tz is the single positional argument of datetime.now.
    py::object now = steal(PyObject_Vectorcall(DatetimeNow.ptr(), &tz, 1, nullptr));
    // With nargs 1 only `now` is positional, as self of replace; the one keyword name pairs
    // Py_None with tzinfo.
    static PyObject* kwnames = Py_BuildValue("(s)", "tzinfo");  // process lifetime
    if (!kwnames) throw py::error_already_set();
    PyObject* args[] = {now.ptr(), Py_None};
    return steal(
        PyObject_VectorcallMethod(VORN_STR("replace").ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// obj.name(*args) through vectorcall, without a bound method or an args tuple
template <class... A>
void call_method(py::handle obj, py::handle name, A... args) {
    // The receiver goes first as self, hence a count of one more than the arguments given.
    PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
    PyObject* r = PyObject_VectorcallMethod(name.ptr(), argv, sizeof...(A) + 1, nullptr);
    if (!r) throw py::error_already_set();
    // Only an error matters to callers; the returned value is dropped.
    Py_DECREF(r);
}

// log.info(text), the logging call every progress message in this file goes through.
void info(py::handle log, py::handle text) { call_method(log, VORN_STR("info"), text); }

// Runs `body`; an exception derived from Exception is handed to `on_error`
// (with its traceback attached), anything else propagates.
template <class Body, class OnError>
bool guarded(Body&& body, OnError&& on_error) {
    // true when body finishes without raising; false after on_error ran. Exceptions outside
    // Exception, such as KeyboardInterrupt or SystemExit, are rethrown untouched.
    try {
        python_errors(body);
        return true;
    } catch (py::error_already_set& e) {
        if (!is_exception_subclass(e)) throw;
        on_error(exception_value(e));
        return false;
    }
}

// The given store, a child of `inherit_store`, a new one, or (none of these
// and the instance already has one) the store it has.
void choose_store(py::handle self, py::handle store, py::handle inherit_store) {
    // Precedence: an explicit store, then a new child of inherit_store, then a fresh Store, then
    // the one already on self. For example, DataPipeline sets self.store and calls this __init__
    // without either store, so its store is kept.
    py::object chosen;
    bool assign = true;
    if (truth(store)) {
        chosen = py::reinterpret_borrow<py::object>(store);
    } else if (truth(inherit_store)) {
        chosen = global("Store")(py::arg("parent_store") = inherit_store);
    } else if (!has_attr(self, py::str("store"))) {
        chosen = global("Store")();
    } else {
        chosen = self.attr("store");
        assign = false;
    }
    if (assign) self.attr("store") = chosen;
    // Runs in all four cases, including a kept store, so the store always points back at the
    // pipeline being initialised.
    chosen.attr("set_pipeline")(self);
}

// The store is chosen before the other fields, so set_pipeline already sees name and steps. Every
// new pipeline starts Idle, not deleted, with no children and with id, parent_id and start_date
// unset.
py::object pipeline_init(Args& a) {
    using A = InitArgs;
    py::handle self = a[A::self];
    self.attr("name") = a[A::name];
    self.attr("steps") = a[A::steps];
    choose_store(self, a[A::store], a[A::inherit_store]);
    self.attr("state") = state(State::Idle);
    self.attr("deleted") = false;
    self.attr("child_pipelines") = py::list();
    self.attr("id") = py::none();
    // A child of the module logger named after the pipeline; for a pipeline named "DataPipeline"
    // this is logger.getChild("DataPipeline").
    self.attr("log") = global("logger").attr("getChild")(a[A::name]);
    self.attr("parent_id") = py::none();
    self.attr("start_date") = py::none();
    return py::none();
}

// Base check that run calls first: any truthy steps pass, while an empty list or None raises.
// Subclasses such as DataPipeline replace it to fill in default steps.
py::object pipeline_init_steps(Args& a) {
    if (truth(a[SelfArgs::self].attr(VORN_STR("steps")))) return py::none();
    raise(PyExc_NotImplementedError, "Pipeline must define steps");
}

// A pipeline among the steps runs as a phase on this pipeline's store.
void run_phase(py::handle self, py::handle phase) {
    info(self.attr(VORN_STR("log")), VORN_STR("Start Phase ") + phase.attr(VORN_STR("name")));
    // A phase with no parent_id takes this pipeline's parent_id, or this pipeline's id when that
    // is unset. With a top pipeline of id 7, phase A gets 7; a phase B inside A also gets 7,
    // because A's parent_id is already set. A falsy id such as 0 counts as unset.
    if (!truth(phase.attr(VORN_STR("parent_id")))) {
        py::object pid = self.attr(VORN_STR("parent_id"));
        phase.attr(VORN_STR("parent_id")) = truth(pid) ? pid : self.attr(VORN_STR("id"));
    }
    // The phase's own store, chosen at its construction, is replaced, so its results land in this
    // pipeline's store.
    phase.attr(VORN_STR("store")) = self.attr(VORN_STR("store"));
    // When the phase's run is Pipeline.run, an Exception raised inside it is caught and logged
    // there and marks only the phase Failed. This pipeline then logs "Completed Phase" and goes
    // on.
    call_method(phase, VORN_STR("run"));
    info(self.attr(VORN_STR("log")), VORN_STR("Completed Phase ") + phase.attr(VORN_STR("name")));
}

// prefix + str(step): both are str, so str concatenation is the `+`
py::object step_text(py::handle prefix, py::handle step) {
    // With Step's __repr__ and no __str__, a FitModelStep gives "Start step <Step: FitModelStep>".
    return steal(PyUnicode_Concat(prefix.ptr(), py::str(step).ptr()));
}

void run_step(py::handle self, py::handle step) {
    py::object log = self.attr(VORN_STR("log"));
    info(log, step_text(VORN_STR("Start step "), step));
    // Positional arguments matching ExecuteArgs: log, then pipeline.
    call_method(step, VORN_STR("execute"), log, self);
    // the step's text as it is now: execute may have changed it
    info(self.attr(VORN_STR("log")), step_text(VORN_STR("Completed step "), step));
}

void run_steps(py::handle self) {
    py::object steps = self.attr(VORN_STR("steps"));
    // Looked up on every run, so whatever the module calls Pipeline at that moment decides which
    // steps run as phases.
    py::object pipeline_class = global(VORN_STR("Pipeline"));
    for (py::handle el : steps) {
        // Anything that is not a Pipeline is run as a step and must have an execute method.
        if (py::isinstance(el, pipeline_class)) run_phase(self, el);
        else run_step(self, el);
    }
    // Reached only when no step raised; after an exception the state stays Running until the error
    // handler in pipeline_run sets Failed.
    self.attr(VORN_STR("state")) = state(State::Complete);
}

py::object pipeline_run(Args& a) {
    py::handle self = a[SelfArgs::self];
    // Outside guarded, so a failing init_steps propagates out of run, leaving the state Idle and
    // start_date unset.
    call_method(self, VORN_STR("init_steps"));
    info(self.attr(VORN_STR("log")), VORN_STR("Starting pipeline"));
    // A naive datetime holding UTC time.
    self.attr(VORN_STR("start_date")) = utcnow();
    self.attr(VORN_STR("state")) = state(State::Running);
    // Failures are not re-raised: run returns None either way, and callers tell the outcome by
    // state being Complete or Failed.
    bool ok = guarded([&] { run_steps(self); },
                      [&](py::object exc) {
                          py::object log = self.attr(VORN_STR("log"));
                          log.attr(VORN_STR("error"))("Execution failed.");
                          log_exception(log, exc);
                          self.attr(VORN_STR("state")) = state(State::Failed);
                      });
    // Logged only when every step finished.
    if (ok) info(self.attr(VORN_STR("log")), VORN_STR("Completed pipeline"));
    return py::none();
}

// Each child's delete runs first, so a whole subtree is marked deleted. The warning then lists the
// child names, such as "Also deleted child pipelines: a, b", and there is no warning when there
// are no children.
py::object pipeline_delete(Args& a) {
    py::handle self = a[SelfArgs::self];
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

// A depth-first search by id. It returns the first pipeline in this pipeline or its subtree whose
// id matches, with deleted cleared, or None. Children of the match stay deleted.
py::object pipeline_undelete(Args& a) {
    py::handle self = a[UndeleteArgs::self], id = a[UndeleteArgs::data_pipeline_id];
    // `==` alone, as the expression: PyObject_RichCompareBool would take
    // identity for equality, so a NaN id would match itself
    if (truth(steal(PyObject_RichCompare(id.ptr(), self.attr("id").ptr(), Py_EQ)))) {
        self.attr("deleted") = false;
        return py::reinterpret_borrow<py::object>(self);
    }
    // Children are searched in list order, and the first truthy result ends the search.
    for (py::handle c : self.attr("child_pipelines")) {
        py::object found = c.attr("undelete")(id);
        if (truth(found)) return found;
    }
    return py::none();
}

// For name "p" and steps whose reprs are "<Step: A>" and "<Step: B>", this gives "<Pipeline [p]:
// <Step: A>-><Step: B>>".
py::object pipeline_repr(Args& a) {
    py::handle self = a[SelfArgs::self];
    py::list parts;
    for (py::handle s : self.attr("steps")) parts.append(py::repr(s));
    return py::str("<Pipeline [") + self.attr("name") + py::str("]: ") + py::str("->").attr("join")(parts) +
           py::str(">");
}

// Body of Step.__init__ and of the default Step.execute.
py::object do_nothing(Args&) { return py::none(); }

py::object step_repr(Args& a) {
    // The class name, not a field of the instance: an instance of FitModelStep gives "<Step:
    // FitModelStep>".
    py::object name = steal(PyObject_GetAttr((PyObject*)Py_TYPE(a[SelfArgs::self].ptr()), VORN_STR("__name__").ptr()));
    // "<Step: " + name + ">": + calls str.__add__, which refuses a non-str name
    if (!PyUnicode_Check(name.ptr())) return py::str("<Step: ") + name + py::str(">");
    return steal(PyUnicode_FromFormat("<Step: %U>", name.ptr()));
}

void define_pipeline(py::module_ m) {
    py::object str = builtin("str");
    ClassBuilder pb(m, "Pipeline");
    pb.doc(R"(A named, ordered list of steps run one after another on a shared store.

A pipeline inside another pipeline's steps runs as a phase on the parent's store.)");
    pb.method({.name = "__init__", .params = InitArgs::params(m), .impl = pipeline_init});
    pb.method({.name = "init_steps", .params = SelfArgs::params(), .impl = pipeline_init_steps});
    pb.method({.name = "delete", .params = SelfArgs::params(), .impl = pipeline_delete});
    pb.method({.name = "undelete", .params = UndeleteArgs::params(m), .impl = pipeline_undelete});
    pb.method({.name = "run", .params = SelfArgs::params(), .impl = pipeline_run});
    pb.method({.name = "__repr__", .params = SelfArgs::params(), .returns = str, .impl = pipeline_repr});
    pb.build();
}

void define_step(py::module_ m) {
    py::object str = builtin("str");
    ClassBuilder sb(m, "Step");
    sb.doc("A unit of work of a pipeline.");
    sb.method({.name = "__init__", .params = SelfArgs::params(), .impl = do_nothing});
    sb.abstract_method(
        {.name = "execute", .params = ExecuteArgs::params(m), .returns = py::none(), .impl = do_nothing});
    sb.method({.name = "__repr__", .params = SelfArgs::params(), .returns = str, .impl = step_repr});
    // ABCMeta as the metaclass is what gives abstract_method's execute its effect: a subclass must
    // define execute before it can be instantiated.
    sb.build(py::tuple(), import("abc").attr("ABCMeta"));
}

void body(py::module_ m) {
    py::object logging = import("logging");
    // Store and logging must be module attributes before define_pipeline and define_step, because
    // their params resolve the annotations through m.attr.
    m.attr("Store") = import_from("vorn_core.store", "Store");
    m.attr("logging") = logging;
    m.attr("List") = typing("List");

    py::object datetime = import("datetime");
    DatetimeNow.set(datetime.attr("datetime").attr("now"));
    UTC.set(datetime.attr("timezone").attr("utc"));
    // Values 0 to 3 in the same order as State and the names that state() reads.
    make_enum(m, "PipelineState",
              {{"IDLE", py::int_(0)}, {"RUNNING", py::int_(1)}, {"FAILED", py::int_(2)}, {"COMPLETE", py::int_(3)}});

    // Sends INFO and above to stdout when the module is imported; as usual for basicConfig, this
    // has no effect if the root logger already has handlers.
    logging.attr("basicConfig")(py::arg("stream") = import("sys").attr("stdout"),
                                py::arg("level") = logging.attr("INFO"));
    // Parent of every pipeline's log (pipeline_init calls getChild on it), so it must exist before
    // any Pipeline is built.
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

    define_pipeline(m);
    define_step(m);
}

ModuleRegistrar reg("vorn_core.pipeline", body);

}  // namespace
}  // namespace vorn
