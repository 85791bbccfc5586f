// The binding layer: native functions that behave like `def`s, classes built
// through their metaclass like a class statement, and modules made importable
// under dotted names. Every public definition of the package goes through here.
#pragma once

#include <pybind11/pybind11.h>

#include "../kernels/forced_unwind.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vorn {

// ---------------------------------------------------------------- parameters

struct Param {
    enum Kind { Positional, VarArgs, VarKeywords };
    std::string name;
    Kind kind = Positional;
    py::object default_value;  // empty handle: required
    py::object annotation;     // empty handle: none
    std::string store_as;      // step constructors: the attribute the argument is kept in

    // A trailing underscore stands for a Python name that is a C++ keyword
    // (`protected_` is parameter "protected").
    Param(const char* n) : name(n) {
        if (!name.empty() && name.back() == '_') name.pop_back();
    }
    Param&& d(py::object v) && {
        default_value = std::move(v);
        return std::move(*this);
    }
    Param&& t(py::object a) && {
        annotation = std::move(a);
        return std::move(*this);
    }
    Param&& none() && {
        default_value = py::none();
        return std::move(*this);
    }
    Param&& star() && {  // *name
        kind = VarArgs;
        return std::move(*this);
    }
    Param&& starstar() && {  // **name
        kind = VarKeywords;
        return std::move(*this);
    }
    Param&& as(const char* attribute) && {
        store_as = attribute;
        return std::move(*this);
    }
};

// A signature, declared once: each parameter in order, as `(name)` or
// `(name, modifiers)`. It yields the slot enum a body reads its arguments
// through and the parameter list the definition takes, so the two cannot
// disagree:
//
//     VORN_SIGNATURE(InitArgs, (self), (name, .t(builtin("str"))), (steps, .none()), (kwargs, .starstar()));
//     ... a[InitArgs::steps] ...
//     cb.method({.name = "__init__", .params = InitArgs::params(m), .impl = init});
//
// The modifiers are evaluated when the definition is made (defaults once, as a
// `def` evaluates them), with the defining module in scope as `m`.
#define VORN_SIGNATURE(Name, ...)                                                         \
    struct Name {                                                                         \
        enum : size_t { VORN_FOR_EACH(VORN_SIG_SLOT_, __VA_ARGS__) count_ };              \
        static std::vector<::vorn::Param> params([[maybe_unused]] ::py::module_ m = {}) { \
            return {VORN_FOR_EACH(VORN_SIG_PARAM_, __VA_ARGS__)};                         \
        }                                                                                 \
    }

// Each argument of a VORN_SIGNATURE through `macro` (up to 64 parameters).
#define VORN_FOR_EACH(macro, ...) __VA_OPT__(VORN_SIG_EXPAND_(VORN_FOR_EACH_STEP_(macro, __VA_ARGS__)))
#define VORN_FOR_EACH_STEP_(macro, first, ...) \
    macro(first) __VA_OPT__(VORN_FOR_EACH_AGAIN_ VORN_SIG_PARENS_(macro, __VA_ARGS__))
#define VORN_FOR_EACH_AGAIN_() VORN_FOR_EACH_STEP_
#define VORN_SIG_PARENS_ ()
#define VORN_SIG_EXPAND_(...) VORN_SIG_EXPAND1_(VORN_SIG_EXPAND1_(VORN_SIG_EXPAND1_(VORN_SIG_EXPAND1_(__VA_ARGS__))))
#define VORN_SIG_EXPAND1_(...) VORN_SIG_EXPAND2_(VORN_SIG_EXPAND2_(VORN_SIG_EXPAND2_(VORN_SIG_EXPAND2_(__VA_ARGS__))))
#define VORN_SIG_EXPAND2_(...) VORN_SIG_EXPAND3_(VORN_SIG_EXPAND3_(VORN_SIG_EXPAND3_(VORN_SIG_EXPAND3_(__VA_ARGS__))))
#define VORN_SIG_EXPAND3_(...) __VA_ARGS__
#define VORN_SIG_SLOT_(entry) VORN_SIG_SLOT_NAME_ entry,
#define VORN_SIG_SLOT_NAME_(name, ...) name
#define VORN_SIG_PARAM_(entry) VORN_SIG_PARAM_MAKE_ entry,
#define VORN_SIG_PARAM_MAKE_(name, ...) ::vorn::Param(#name) __VA_ARGS__

inline Param arg(const char* n) { return Param(n); }

// Methods of `self` alone.
VORN_SIGNATURE(SelfArgs, (self));

// Arguments after binding, one slot per parameter in declaration order.
// Slots are borrowed for the duration of the call; *args is a tuple and
// **kwargs a dict.
class Args {
public:
    explicit Args(PyObject* const* slots) : slots_(slots) {}
    py::handle operator[](size_t i) const { return slots_[i]; }
    py::object obj(size_t i) const { return py::reinterpret_borrow<py::object>(slots_[i]); }
    py::dict dict(size_t i) const { return py::reinterpret_borrow<py::dict>(slots_[i]); }

private:
    PyObject* const* slots_;
};

using Impl = std::function<py::object(Args&)>;
// Returns a new reference, or NULL with the Python error set: for paths whose
// normal flow raises (a C++ throw costs microseconds).
using RawImpl = PyObject* (*)(PyObject* const* slots);

struct FnSpec {
    std::string name;
    std::string qualname;  // defaults to name
    std::string module;
    const char* doc = nullptr;
    std::vector<Param> params;
    py::object returns;  // return annotation; empty: none
    Impl impl;
    RawImpl raw = nullptr;
    py::object globals;  // the module namespace the body reads; def() and ClassBuilder fill it
};

// Creates a native function object.
py::object make_function(FnSpec spec);
// Gives a method its `__class__` (what super_() and a def's zero-argument
// super() use); ClassBuilder::build does it for the methods it made.
void set_defining_class(py::handle fn, py::handle cls);

// ---------------------------------------------------------------- globals

// Module-level names as a running body sees them, like a `def` reading its
// `__globals__`: the namespace of the module the running native function was
// defined in, then the builtins; NameError otherwise. Read at call time, so a
// patched or reloaded module name takes effect.
py::object global(const char* name);
py::object global(py::handle name);
// Runs C++ code as the body of another native function: global() then reads
// that function's module. For a module's fast path into a sibling module's
// helper (the loader calling split_dataset's C++ part), so the helper sees the
// names its own module has, as a call of the function would.
class RunningAs {
public:
    explicit RunningAs(py::handle native_function);
    ~RunningAs();
    RunningAs(const RunningAs&) = delete;
    RunningAs& operator=(const RunningAs&) = delete;

private:
    void* saved_;
};
// Whether argument `slot` of the running function holds its parameter's own
// default object (the argument was omitted, or given that very object): for
// mutable defaults that each call must replace by a fresh one.
bool is_default(const Args& a, size_t slot);
// The running function's module namespace (a dict).
py::handle current_globals();
// super(__class__, self) for the running method: the class it was defined in,
// not whatever the module's name is bound to now.
py::object super_(py::handle self);

// ---------------------------------------------------------------- errors

[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_obj(PyObject* type, py::handle value);

// Runs `body`; a C++ exception leaving it is turned into its Python form, so
// callers deal with py::error_already_set alone.
template <class Body>
decltype(auto) python_errors(Body&& body) {
    try {
        return body();
    } catch (py::error_already_set&) {
        throw;
    } VORN_CATCH_ALL {
        py::detail::try_translate_exceptions();
        throw py::error_already_set();
    }
}

// For an error raised while another was being handled (fetched with PyErr_Fetch): the
// error now set gets the handled one as its __context__, as raising inside an `except`
// block does. Takes over the three references; the error stays set.
void chain_context(PyObject* type, PyObject* value, PyObject* trace);

// The exception currently held by `e` as an object with its traceback attached.
py::object exception_value(py::error_already_set& e);
bool is_exception_subclass(py::error_already_set& e);  // derives from Exception?

// Adds the note that `write()` returns (none when empty) to the error `e` holds. A note
// only explains its error: when writing it raises, `e` goes out as it is.
template <class Write>
void add_note(py::error_already_set& e, Write&& write) {
    std::string note;
    try {
        note = write();
    } catch (py::error_already_set& failed) {
        if (!is_exception_subclass(failed)) throw;
        return;
    }
    if (!note.empty()) e.value().attr("add_note")(note);
}

// logger.exception(exc, exc_info=exc): the message is the exception's text and
// the traceback is the real one.
void log_exception(py::handle logger, py::handle exc);

// ---------------------------------------------------------------- helpers

// A new reference from the C API, or the Python error it set as an exception.
inline py::object steal(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
// `a == b`, `a & b` and `a[k]` as expressions: element-wise on arrays, clauses on ORM columns.
inline py::object eq(py::handle a, py::handle b) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }
inline py::object band(py::handle a, py::handle b) { return steal(PyNumber_And(a.ptr(), b.ptr())); }
inline py::object getitem(py::handle a, py::handle k) { return steal(PyObject_GetItem(a.ptr(), k.ptr())); }
// `a[k] = v` as a statement. pandas 2.2 reads a frame whose reference count is as low as a
// temporary's as the target of a chained assignment (`df[x][k] = v`) and warns: a statement's
// evaluation stack holds one reference more than a call from here, so one is held for the call.
inline void setitem(py::handle a, py::handle k, py::handle v) {
    py::object held = py::reinterpret_borrow<py::object>(a);
    if (PyObject_SetItem(held.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
}
// `item in container`, `a == b`, `bool(obj)`: every error raised. For
// `isinstance(obj, cls)` use py::isinstance(obj, cls), which raises as well.
bool contains(py::handle container, py::handle item);
bool equal(py::handle a, py::handle b);
bool truth(py::handle obj);
// object.__setattr__(obj, name, value), with its refusal of objects whose type
// has its own C-level assignment (type objects, for one): a method called with
// a foreign `self` fails as it would in Python, instead of writing into it.
// Returns -1 with the error set.
int object_setattr(PyObject* obj, PyObject* name, PyObject* value);

// numpy and pandas, imported once (pandas on first use).
py::handle numpy();
py::handle pandas();
bool is_ndarray(py::handle h);    // exactly numpy.ndarray, no subclass
bool is_dataframe(py::handle h);  // isinstance(h, pandas.DataFrame)

py::object builtin(const char* name);
py::object typing(const char* name);
py::object import(const char* module);
py::object typing_list_of(const char* forward_ref);
bool has_attr(py::handle obj, py::handle name);  // hasattr(): only AttributeError is absence
// obj.name, or an empty handle when reading it raises AttributeError (any
// other error propagates). `missing`, when given, receives that AttributeError
// with its traceback, for a log record or to raise it again.
py::object attr_or_missing(py::handle obj, const char* name, py::object* missing = nullptr);
// del obj.name, when obj has it: only AttributeError counts as absence.
void delattr_if_present(py::handle obj, const char* name);
// Raises an exception object (the one attr_or_missing handed out, say) again.
[[noreturn]] void raise_again(py::handle exception);
// A value as an error text shows it, alike under numpy 1 and 2 (whose repr reads
// np.int64(0)): text quoted as a plain str, other numpy scalars by their str,
// anything else by its repr.
std::string shown(py::handle value);

// `[a, b, ...]` of objects, and of texts.
inline py::list list_of(std::initializer_list<py::handle> items) {
    py::list out;
    for (py::handle item : items) out.append(item);
    return out;
}
inline py::list str_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}
template <size_t N>
py::list str_list(const char* const (&items)[N], size_t count = N) {
    py::list out;
    for (size_t i = 0; i < count && i < N; ++i) out.append(py::str(items[i]));
    return out;
}

// `a, b, ... = obj` for exactly n targets, with the interpreter's errors
// ("not enough values to unpack (expected 2, got 1)", ...).
std::vector<py::object> unpack(py::handle obj, size_t n);

// `with cm as value: return body(value)`: __exit__ gets the exception of the
// body (and may suppress it, giving None) or three Nones.
py::object with_context(py::handle cm, const std::function<py::object(py::object)>& body);

// Strong references that live for the whole process (never released, so they
// are safe at interpreter shutdown).
class Ref {
public:
    Ref() = default;
    void set(py::handle h) {
        Py_XINCREF(h.ptr());
        p_ = h.ptr();
    }
    py::object get() const { return py::reinterpret_borrow<py::object>(p_); }
    PyObject* ptr() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// An interned str made once per call site: attribute names and texts on hot
// paths (a const char* attribute name builds and hashes a new str every time).
#define VORN_STR(text)                                                 \
    ([]() -> py::str {                                                 \
        static PyObject* interned_ = PyUnicode_InternFromString(text); \
        return py::reinterpret_borrow<py::str>(interned_);             \
    }())

// ---------------------------------------------------------------- modules

// A module's body: runs once, on the module object that the import system made.
using ModuleBody = void (*)(py::module_ m);

struct ModuleRegistrar {
    ModuleRegistrar(const char* fullname, ModuleBody body, bool is_package = false);
};

// Puts the package's importer for the native submodules on sys.meta_path.
void install_importer(py::module_ package);

// Builds pybind11's shared state, once per process, before anything can raise:
// the first thing the package's init does. Returns false with the Python error set.
bool prepare_runtime();

// Defines a function in module `m` (its __module__ is m.__name__, its globals
// m's namespace).
py::object def(py::module_ m, FnSpec spec);

// `from <module> import <name>`: imports the module (through the package's
// finder) and returns the attribute.
py::object import_from(const char* module, const char* name);

// `from <module> import <names...>` into module `m`, in order.
void import_names(py::module_ m, const char* module, std::initializer_list<const char*> names);

// `from <module> import *` into module `m`: the names of the module's __all__,
// or without one every name of its namespace that does not begin with "_".
void import_star(py::module_ m, const char* module);

// The public names of one package level, in one table. `modules` lists the
// modules in import order; `exports` the names in `__all__` order, each with
// the module it comes from (nullptr: set by the package itself, like
// `__version__`) and whether `__all__` lists it.
struct Export {
    const char* name;
    const char* module;
    bool listed = true;
};
struct PublicNames {
    std::vector<const char*> modules;
    std::vector<Export> exports;
};
// `from <module> import <names>` for each module in order; a module the table
// does not know or a name its module lacks raises ImportError.
void import_public_names(py::module_ m, const PublicNames& table);
// Sets `__all__` from the table; a listed name the package lacks raises ImportError.
void set_all(py::module_ m, const PublicNames& table);

// ---------------------------------------------------------------- classes

class ClassBuilder {
public:
    // A class at the top level of `module`: its name is its qualname.
    ClassBuilder(py::handle module, std::string name);

    ClassBuilder& doc(const char* text);
    ClassBuilder& attr(const char* name, py::object value);

    // Methods from the same spec shape as def(): name, doc, params (with
    // "self" or "cls" first), slots, returns, then impl or raw. The builder
    // fills in qualname, module and globals.
    ClassBuilder& method(FnSpec spec);
    ClassBuilder& abstract_method(FnSpec spec);
    ClassBuilder& static_method(FnSpec spec);
    ClassBuilder& class_method(FnSpec spec);
    ClassBuilder& property(FnSpec spec);  // params default to (self)

    // Calls the metaclass (the most derived of the bases' by default) with
    // (name, bases, namespace) like a class statement, and binds the class on
    // the module when `bind` is true.
    py::object build(py::tuple bases = py::tuple(), py::object metaclass = py::object(), bool bind = true);

private:
    py::object made(FnSpec spec);
    py::module_ module_;
    std::string name_, module_name_;
    std::vector<std::pair<std::string, py::object>> items_;
    std::vector<py::object> methods_;  // native functions made here: they get __class__
};

// class NAME(enum.Enum) with the members in order.
py::object make_enum(py::module_ m, const char* name, std::vector<std::pair<const char*, py::object>> members);
// collections.namedtuple(NAME, fields, module=m.__name__), bound on m.
py::object make_namedtuple(py::module_ m, const char* name, const std::vector<const char*>& fields);

}  // namespace vorn
