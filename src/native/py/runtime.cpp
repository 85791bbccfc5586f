// Classes, modules, errors and small helpers of the binding layer.
#include "binding.hpp"

#include <map>

namespace vorn {

// ---------------------------------------------------------------- errors

void raise(PyObject* type, const std::string& message) {
    // Sets the interpreter's error indicator first, so the error_already_set thrown next fetches
    // this type and message; the function never returns normally.
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Same as raise, but with any object as the error value, such as an exception instance or an
// argument that the type's constructor receives when the error is normalized.
void raise_obj(PyObject* type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}

// Hangs an earlier exception, given as type, value and traceback, onto the error now set as its
// __context__, as the interpreter does when a handler raises. The caller hands over its references
// to all three, and a newer error must already be set when this is called.
void chain_context(PyObject* type, PyObject* value, PyObject* trace) {
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace) PyException_SetTraceback(value, trace);
    PyObject *now_type, *now_value, *now_trace;
    PyErr_Fetch(&now_type, &now_value, &now_trace);
    PyErr_NormalizeException(&now_type, &now_value, &now_trace);
    // PyException_SetContext takes over the reference to `value`. When the current exception is
    // that same object, linking it to itself would make a cycle, so the reference is only dropped.
    if (now_value != value) PyException_SetContext(now_value, value);  // takes `value`
    else Py_DECREF(value);
    Py_DECREF(type);
    Py_XDECREF(trace);
    PyErr_Restore(now_type, now_value, now_trace);
}

// Copies the traceback held by the caught error onto the instance, so code that later reads
// value.__traceback__ sees where it was raised (with_context passes it to __exit__).
py::object exception_value(py::error_already_set& e) {
    py::object value = e.value();
    if (e.trace() && PyExceptionInstance_Check(value.ptr())) PyException_SetTraceback(value.ptr(), e.trace().ptr());
    return value;
}

// True for Exception and its subclasses, false for BaseException-only types such as
// KeyboardInterrupt or SystemExit, so callers can let those pass through.
bool is_exception_subclass(py::error_already_set& e) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_Exception) != 0;
}

// Calls logger.exception(exc, exc_info=exc): the exception is the message, and an instance as
// exc_info lets logging take the type and traceback from it instead of from the thread's current
// error.
void log_exception(py::handle logger, py::handle exc) {
    py::dict kw;
    kw["exc_info"] = exc;
    logger.attr("exception")(exc, **kw);
}

// ---------------------------------------------------------------- globals

py::object global(py::handle name) {
    // Looks a name up as the interpreter does for a global: first the current globals, then
    // builtins. PyDict_GetItemWithError returns null both for a missing key and for a failed
    // lookup (a key's __eq__ raising), so PyErr_Occurred tells the two apart.
    PyObject* v = PyDict_GetItemWithError(current_globals().ptr(), name.ptr());  // borrowed
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
    if (!v) {
        // NameError only when both lookups missed cleanly; an error raised during a lookup is
        // passed on unchanged.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    // The dict lookup gives a borrowed reference, so reinterpret_borrow takes a new one before the
    // object is returned.
    return py::reinterpret_borrow<py::object>(v);
}

// The name is interned, so repeated lookups of the same name use one shared string object.
py::object global(const char* name) { return global(steal(PyUnicode_InternFromString(name))); }

// ---------------------------------------------------------------- helpers

bool contains(py::handle container, py::handle item) {
    // Same rules as Python's `in`: -1 means the container's __contains__ or iteration raised, 1
    // means found.
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool equal(py::handle a, py::handle b) {
    // PyObject_RichCompareBool returns 1 for identical objects without calling __eq__, so a float
    // NaN compares equal to itself here, as it does in list membership.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Same as bool(obj); -1 comes from a __bool__ or __len__ that raised.
bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Sets an attribute as object.__setattr__(obj, name, value) would, returning 0 on success or -1
// with a TypeError set. It walks past heap types (classes made in Python or by ClassBuilder) to
// the first static type. If that type keeps its own setattr, the generic one is refused. Example:
// a class deriving only from object passes; a subclass of type reaches type_setattro and is
// refused.
int object_setattr(PyObject* obj, PyObject* name, PyObject* value) {
    // The first C-level base decides, as object.__setattr__'s own check does.
    PyTypeObject* type = Py_TYPE(obj);
    PyTypeObject* base = type;
    while (base && (base->tp_flags & Py_TPFLAGS_HEAPTYPE)) base = base->tp_base;
    if (base && base->tp_setattro != PyObject_GenericSetAttr) {
        PyErr_Format(PyExc_TypeError, "can't apply this __setattr__ to %s object", type->tp_name);
        return -1;
    }
    return PyObject_GenericSetAttr(obj, name, value);
}

namespace {
// Process-lifetime handles: never released, so safe at interpreter shutdown.
Ref numpy_, pandas_, ndarray_, dataframe_;
}  // namespace

// Imports numpy once and caches the module and numpy.ndarray. The returned handle is borrowed from
// the process-lifetime cache.
py::handle numpy() {
    if (!numpy_) {
        numpy_.set(import("numpy"));
        ndarray_.set(numpy_.get().attr("ndarray"));
    }
    return numpy_.ptr();
}

// DataFrame is stored before the module. If the attribute lookup throws, neither is set and the
// next call retries, so a set pandas_ always comes with a set dataframe_.
py::handle pandas() {
    if (!pandas_) {
        py::object pd = import("pandas");
        dataframe_.set(pd.attr("DataFrame"));
        pandas_.set(pd);
    }
    return pandas_.ptr();
}

// An exact type check, so subclasses of ndarray answer false. The numpy() call is only for its
// side effect of filling ndarray_, importing numpy if needed.
bool is_ndarray(py::handle h) {
    numpy();
    return Py_TYPE(h.ptr()) == (PyTypeObject*)ndarray_.ptr();
}

// Unlike is_ndarray, this uses isinstance, so DataFrame subclasses count. pandas is imported on
// first use.
bool is_dataframe(py::handle h) {
    pandas();
    return py::isinstance(h, dataframe_.ptr());
}

// After the first import, each of these three finds the module in sys.modules, but the lookup is
// repeated on every call.
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }
py::object typing(const char* name) { return py::module_::import("typing").attr(name); }
py::object import(const char* module) { return py::module_::import(module); }

// Text of a value for error messages. A str, or a subclass of it, shows as the repr of a plain str
// (quoted). A numpy scalar shows through str, e.g. 1.5 for a float64 holding 1.5. Anything else
// shows through its repr.
std::string shown(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::repr(py::str(value)).cast<std::string>();
    // PyImport_GetModule only reads sys.modules and returns a new reference. When numpy is not
    // loaded, no value can be a numpy scalar, so numpy is never imported just to check.
    PyObject* numpy = PyImport_GetModule(py::str("numpy").ptr());  // no numpy loaded: no numpy scalar
    if (!numpy && PyErr_Occurred()) throw py::error_already_set();
    if (numpy) {
        py::object generic = py::reinterpret_steal<py::object>(numpy).attr("generic");
        int is = PyObject_IsInstance(value.ptr(), generic.ptr());
        if (is < 0) throw py::error_already_set();
        if (is) return py::str(value).cast<std::string>();
    }
    return py::repr(value).cast<std::string>();
}
// typing.List with a string forward reference, e.g. List["Row"], for names not defined yet.
py::object typing_list_of(const char* forward_ref) { return typing("List")[py::str(forward_ref)]; }

// Returns the attribute, or an empty object when it is missing. Only AttributeError counts as
// missing; other errors propagate. Constructing the error_already_set takes and clears the pending
// error, and when `missing` is given it receives the AttributeError instance.
py::object attr_or_missing(py::handle obj, const char* name, py::object* missing) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    py::error_already_set e;
    if (missing) *missing = exception_value(e);
    return py::object();
}

// `del obj.name` that ignores only AttributeError; any other failure from __delattr__ propagates.
void delattr_if_present(py::handle obj, const char* name) {
    if (PyObject_DelAttrString(obj.ptr(), name) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
}

// Raises an existing exception instance again with its own type as the error type.
void raise_again(py::handle exception) {
    PyErr_SetObject((PyObject*)Py_TYPE(exception.ptr()), exception.ptr());
    throw py::error_already_set();
}

// Same rule as hasattr: only AttributeError means false, and any other error from __getattr__ or a
// property propagates.
bool has_attr(py::handle obj, py::handle name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

// Works like `a, b = obj` with n targets. The iterator is pulled at most n+1 times, so an endless
// generator still ends in the "too many" error. Example: n=2 on [1] gives "expected 2, got 1"; on
// [1, 2, 3] the third value triggers "too many values to unpack (expected 2)".
std::vector<py::object> unpack(py::handle obj, size_t n) {
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) {
        // The message is replaced only when the object has neither __iter__ nor the sequence
        // protocol. A TypeError raised from inside an existing __iter__ keeps its own text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj.ptr())->tp_iter == nullptr &&
            !PySequence_Check(obj.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    // `iter` now owns the reference, so the iterator is released on every throw below.
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = PyIter_Next(it);
        if (!v) {
            // PyIter_Next returns null both on exhaustion (no error set) and on failure (error
            // set), so only the first case gets the "not enough values" error.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(v));
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    // A null `extra` may still mean the iterator raised on its (n+1)-th step, and that error is
    // passed on.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Runs body as `with cm as value:`. Like the statement, __exit__ and __enter__ are looked up on
// the type and called with cm explicitly. __exit__ is fetched before entering, so a type without
// it fails before __enter__ runs.
py::object with_context(py::handle cm, const std::function<py::object(py::object)>& body) {
    // looked up on the type, as the statement does
    py::object type = py::type::of(cm);
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(cm);
    py::object result;
    try {
        result = python_errors([&] { return body(value); });
    } catch (py::error_already_set& e) {
        py::object exc = exception_value(e);
        // __exit__ receives the type, instance and traceback. If it raises, its own error replaces
        // the body's.
        py::object suppress = exit(cm, py::type::of(exc), exc, exc.attr("__traceback__"));
        int truth = PyObject_IsTrue(suppress.ptr());
        if (truth < 0) throw py::error_already_set();
        // A true result from __exit__ swallows the error, and the with-block's result becomes
        // None.
        if (truth) return py::none();
        // Rethrows the same error_already_set, which still holds the body's original exception.
        throw;
    }
    // On normal exit, __exit__'s return value is ignored.
    exit(cm, py::none(), py::none(), py::none());
    return result;
}

// ---------------------------------------------------------------- modules

namespace {

// What a native submodule needs to be loaded: the body fills the module object, and is_package
// decides the spec's origin and search path.
struct ModuleEntry {
    ModuleBody body;
    bool is_package;
};

// A function-local static, so registrars running during static initialization in other translation
// units always find the map constructed, whatever the initialization order.
std::map<std::string, ModuleEntry>& registry() {
    static std::map<std::string, ModuleEntry> r;
    return r;
}

// The returned pointer stays valid after later registrations, since std::map never moves its nodes
// on insert.
const ModuleEntry* find_module(const std::string& name) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : &it->second;
}

}  // namespace

// Registering the same full name again replaces the earlier entry.
ModuleRegistrar::ModuleRegistrar(const char* fullname, ModuleBody body, bool is_package) {
    registry()[fullname] = ModuleEntry{body, is_package};
}

// Gives the function its module's __name__ and namespace dict, then publishes it under its name.
// The name is copied first because spec is moved into make_function.
py::object def(py::module_ m, FnSpec spec) {
    spec.module = py::str(m.attr("__name__"));
    spec.globals = m.attr("__dict__");
    std::string name = spec.name;
    py::object f = make_function(std::move(spec));
    m.attr(name.c_str()) = f;
    return f;
}

// import_module runs the normal import system, including sys.modules and dotted names. Example: a
// missing `x` in module `m` fails with "cannot import name 'x' from 'm'".
py::object import_from(const char* module, const char* name) {
    py::object mod = py::module_::import("importlib").attr("import_module")(module);
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (!v) {
        // As `from m import x`: a missing name is an ImportError, other errors pass.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

// Names are imported one by one, so a failure leaves the earlier ones already set on m.
void import_names(py::module_ m, const char* module, std::initializer_list<const char*> names) {
    for (const char* n : names) m.attr(n) = import_from(module, n);
}

// Like `from module import *`. When __all__ exists it is taken as is, underscored names included;
// otherwise every namespace key not starting with an underscore is copied.
void import_star(py::module_ m, const char* module) {
    py::object mod = py::module_::import("importlib").attr("import_module")(module);
    if (has_attr(mod, py::str("__all__"))) {
        for (py::handle name : mod.attr("__all__")) m.attr(name) = mod.attr(name);
        return;
    }
    py::dict ns = mod.attr("__dict__");
    for (auto [name, value] : ns) {
        PyObject* s = name.ptr();
        if (PyUnicode_Check(s) && PyUnicode_GET_LENGTH(s) > 0 && PyUnicode_READ_CHAR(s, 0) == '_') continue;
        m.attr(name) = value;
    }
}

// First pass: every export that names a module must name one listed in table.modules, checked
// before any attribute is set. Second pass: imports follow the order of table.modules, and export
// order within each module. Exports with a null module are skipped by both passes.
void import_public_names(py::module_ m, const PublicNames& table) {
    for (const Export& e : table.exports) {
        if (!e.module) continue;
        bool known = false;
        for (const char* mod : table.modules) known = known || std::string(mod) == e.module;
        if (!known)
            raise(PyExc_ImportError,
                  std::string("'") + e.name + "' comes from '" + e.module + "', which is not in the import order");
    }
    for (const char* mod : table.modules)
        for (const Export& e : table.exports)
            if (e.module && std::string(e.module) == mod) m.attr(e.name) = import_from(mod, e.name);
}

// __all__ lists the exports flagged `listed`, in table order. Each must already exist on m, so
// this runs after the names are set, and __all__ is assigned only once every check has passed.
void set_all(py::module_ m, const PublicNames& table) {
    py::list all;
    for (const Export& e : table.exports) {
        if (!e.listed) continue;
        if (!has_attr(m, py::str(e.name)))
            raise(PyExc_ImportError, std::string("'") + e.name + "' is listed in __all__ but '" +
                                         py::str(m.attr("__name__")).cast<std::string>() + "' has no such name");
        all.append(e.name);
    }
    m.attr("__all__") = all;
}

// The package's own importer: knows the table of native submodules and gives
// each a real spec, so reload and re-import work like for file modules.
static std::string extension_suffix() {
    // The first suffix the interpreter lists for extension modules, or ".so" when the list is
    // empty.
    py::list suffixes = py::module_::import("importlib.machinery").attr("EXTENSION_SUFFIXES");
    return suffixes.size() ? py::str(suffixes[0]).cast<std::string>() : std::string(".so");
}

// Parameters of the importer protocol calls the import system makes: find_spec(fullname, path,
// target), create_module(spec) and exec_module(module).
VORN_SIGNATURE(FindSpecArgs, (self), (fullname), (path, .none()), (target, .none()));
VORN_SIGNATURE(CreateModuleArgs, (self), (spec));
VORN_SIGNATURE(ExecModuleArgs, (self), (module));

// Finds the registered body by the module's __name__ and runs it to fill the module in place. An
// unregistered name raises ImportError.
static py::object exec_native_module(Args& a) {
    py::module_ m = py::reinterpret_borrow<py::module_>(a[ExecModuleArgs::module]);
    std::string name = py::str(m.attr("__name__"));
    const ModuleEntry* e = find_module(name);
    if (!e) raise(PyExc_ImportError, "no native module named '" + name + "'");
    e->body(m);
    return py::none();
}

// PyImport_AddModule returns a borrowed reference to the vorn_core entry in sys.modules, creating
// an empty module when there is none. The class is built without being bound to the module, and
// one instance of it is returned.
static py::object make_importer(const std::string& root_dir) {
    py::module_ pkg = py::reinterpret_borrow<py::module_>(PyImport_AddModule("vorn_core"));
    ClassBuilder cb(pkg, "_NativeImporter");
    cb.doc("Finds and loads the native submodules of vorn_core.");
    const std::string& dir = root_dir;
    // The lambda captures `dir` by copy, so the finder keeps its own root string after
    // make_importer returns.
    auto find_spec = [dir](Args& a) -> py::object {
        py::handle fullname = a[FindSpecArgs::fullname];
        std::string name = py::str(fullname);
        const ModuleEntry* e = find_module(name);
        // None tells the import system to try the next finder.
        if (!e) return py::none();
        // vorn_core.db.models -> <root>/db/models<suffix>; packages -> <root>/db/__init__<suffix>
        std::string rel = name.substr(std::string("vorn_core").size());
        for (auto& c : rel)
            if (c == '.') c = '/';
        // Example: "vorn_core.db.models" gives rel "/db/models" and base "<root>/db/models". A
        // module's origin is base+suffix; a package's is base+"/__init__"+suffix, with base as its
        // search location.
        std::string base = dir + rel;
        std::string origin = e->is_package ? base + "/__init__" + extension_suffix() : base + extension_suffix();
        py::object util = py::module_::import("importlib.util");
        py::dict kw;
        kw["origin"] = origin;
        kw["is_package"] = e->is_package;
        py::object spec = util.attr("spec_from_loader")(fullname, a[FindSpecArgs::self], **kw);
        if (e->is_package) {
            py::list locs;
            locs.append(base);
            spec.attr("submodule_search_locations") = locs;
        }
        // With has_location set, importlib also sets the module's __file__ from the origin.
        spec.attr("has_location") = true;
        return spec;
    };
    cb.method({.name = "find_spec", .params = FindSpecArgs::params(), .impl = find_spec});
    // Returning None makes the import system create a plain module object, which exec_module then
    // fills.
    cb.method({.name = "create_module", .params = CreateModuleArgs::params(), .impl = [](Args&) -> py::object {
                   return py::none();
               }});
    cb.method({.name = "exec_module", .params = ExecModuleArgs::params(), .impl = exec_native_module});
    // No bases and no metaclass give a plain type-derived class; bind false keeps it off the
    // vorn_core namespace.
    py::object cls = cb.build(py::tuple(), py::object(), false);
    return cls();
}

// Registered modules are found here before the finders further down sys.meta_path. An existing
// importer is matched by class name and module, not identity, because every call of make_importer
// creates a new class; this keeps a repeated install from adding a second finder.
void install_importer(py::module_ package) {
    py::object os_path = py::module_::import("os.path");
    std::string root = py::str(os_path.attr("dirname")(package.attr("__file__")));
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    for (auto f : meta_path)
        if (py::str(py::type::of(f).attr("__qualname__")).cast<std::string>() == "_NativeImporter" &&
            py::str(py::type::of(f).attr("__module__")).cast<std::string>() == "vorn_core")
            return;
    meta_path.insert(0, make_importer(root));
}

bool prepare_runtime() {
    // pybind11 makes its internals (a metaclass, a base type readied with PyType_Ready)
    // on first use, and without this that use is the clean-up of the process's first
    // error_already_set, wherever it is raised. Near the recursion limit PyType_Ready
    // fails (it calls the metaclass's mro()), pybind11 formats that RecursionError into
    // its report, the formatting fails for the same reason and is retried without end
    // until the C stack overflows. Made here, with room above the limit, however deep the
    // import runs; every later error then finds them made.
    int limit = Py_GetRecursionLimit();
    // Example: a limit of 1000 becomes 1200 while pybind11's internals are made, then goes back to
    // 1000 on every path.
    Py_SetRecursionLimit(limit + 200);
    bool made = false;
    try {
        py::detail::get_internals();
        made = true;
    } catch (py::error_already_set& e) {
        // On failure, an error is left set (pybind11's own, or an ImportError carrying the C++
        // message) and false is returned for the caller to raise.
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    Py_SetRecursionLimit(limit);
    return made;
}

// ---------------------------------------------------------------- classes

ClassBuilder::ClassBuilder(py::handle module, std::string name)
    : module_(py::reinterpret_borrow<py::module_>(module)), name_(std::move(name)) {
    // The module's name is read once here and reused for each method's __module__ and the class's.
    module_name_ = py::str(module_.attr("__name__"));
}

// Sets qualname to "Class.method" and records every function made, because the class does not
// exist yet. build then gives each recorded function the finished class.
py::object ClassBuilder::made(FnSpec s) {
    s.qualname = name_ + "." + s.name;
    s.module = module_name_;
    s.globals = module_.attr("__dict__");
    py::object fn = make_function(std::move(s));
    methods_.push_back(fn);
    return fn;
}

ClassBuilder& ClassBuilder::method(FnSpec s) {
    std::string name = s.name;
    items_.emplace_back(name, made(std::move(s)));
    return *this;
}

ClassBuilder& ClassBuilder::abstract_method(FnSpec s) {
    method(std::move(s));
    // __isabstractmethod__ is what ABCMeta reads, so this only blocks instantiation when the class
    // is built with ABCMeta or a subclass of it.
    items_.back().second.attr("__isabstractmethod__") = true;
    return *this;
}

ClassBuilder& ClassBuilder::static_method(FnSpec s) {
    std::string name = s.name;
    // made() records the raw function, not the staticmethod wrapper, so build hands
    // set_defining_class the function itself; class_method and property follow the same pattern.
    items_.emplace_back(name, builtin("staticmethod")(made(std::move(s))));
    return *this;
}

ClassBuilder& ClassBuilder::class_method(FnSpec s) {
    std::string name = s.name;
    items_.emplace_back(name, builtin("classmethod")(made(std::move(s))));
    return *this;
}

ClassBuilder& ClassBuilder::property(FnSpec s) {
    // A getter with no declared parameters still receives the instance, so `self` is added.
    if (s.params.empty()) s.params.push_back(arg("self"));
    std::string name = s.name;
    items_.emplace_back(name, builtin("property")(made(std::move(s))));
    return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    // Items are written to the namespace in order, so a later item with the same key replaces this
    // one.
    items_.emplace_back("__doc__", py::str(text));
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    items_.emplace_back(name, std::move(value));
    return *this;
}

py::object ClassBuilder::build(py::tuple bases, py::object metaclass, bool bind) {
    if (!metaclass) {
        // The most derived metaclass of the bases, as a class statement picks it.
        metaclass = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
        // Example: bases (A, B), where A's metaclass is ABCMeta and B's is type, yields ABCMeta,
        // because ABCMeta is a subtype of type.
        for (auto b : bases) {
            py::object mt = py::type::of(b);
            if (PyType_IsSubtype((PyTypeObject*)mt.ptr(), (PyTypeObject*)metaclass.ptr())) metaclass = mt;
        }
    }
    py::str name(name_);
    // __prepare__ may return a custom mapping, as a class statement allows. __module__ and
    // __qualname__ go in before the items, so an item with either name overrides them.
    py::object ns = metaclass.attr("__prepare__")(name, bases);
    ns["__module__"] = py::str(module_name_);
    ns["__qualname__"] = py::str(name_);
    for (auto& [k, v] : items_) ns[py::str(k)] = v;
    py::object cls = metaclass(name, bases, ns);
    // Runs after the class exists, passing each function made by this builder along with the new
    // class.
    for (auto& fn : methods_) set_defining_class(fn, cls);
    if (bind) module_.attr(name_.c_str()) = cls;
    return cls;
}

py::object make_enum(py::module_ m, const char* name, std::vector<std::pair<const char*, py::object>> members) {
    py::list items;
    for (auto& [k, v] : members) items.append(py::make_tuple(py::str(k), v));
    py::dict kw;
    kw["module"] = m.attr("__name__");
    kw["qualname"] = py::str(name);
    // The functional Enum API, with members in the given order. Passing module and qualname lets
    // pickle locate the class.
    py::object cls = py::module_::import("enum").attr("Enum")(py::str(name), items, **kw);
    m.attr(name) = cls;
    return cls;
}

py::object make_namedtuple(py::module_ m, const char* name, const std::vector<const char*>& fields) {
    py::list f;
    for (auto s : fields) f.append(py::str(s));
    py::dict kw;
    kw["module"] = m.attr("__name__");
    // module= sets the class's __module__ to m's name, which pickling of its instances relies on.
    py::object cls = py::module_::import("collections").attr("namedtuple")(py::str(name), f, **kw);
    m.attr(name) = cls;
    return cls;
}

}  // namespace vorn
