// The native function type: the role a `def` plays, for C++ callables.
#include "binding.hpp"

#include <structmember.h>

#include <iterator>
#include <memory>

namespace vorn {
namespace {

// Runtime form of one Param. The name is interned so that find_param can match a call's keyword by
// pointer before it falls back to comparing text. The default and the annotation are strong
// references owned by the function object.
struct ParamRt {
    PyObject* name = nullptr;  // interned str
    Param::Kind kind;
    PyObject* default_value = nullptr;  // owned, or NULL when required
    PyObject* annotation = nullptr;     // owned, or NULL
};

// Parameter layout checked once by make_function. Positional parameters come first, required ones
// before defaulted ones, and no positional follows *args. That lets the binder treat slots
// 0..n_positional-1 as the plain positional run.
struct FnData {
    std::vector<ParamRt> params;
    Py_ssize_t n_positional = 0;    // leading Positional params
    Py_ssize_t n_pos_required = 0;  // of those, without default
    // Slot index of the *args and **kwargs parameters, or -1 when the signature has none.
    Py_ssize_t varargs = -1, varkw = -1;
    PyObject* returns = nullptr;  // owned
    Impl impl;
    RawImpl raw = nullptr;
};

// Instance layout. The vectorcall pointer, dict and weaklist are found through the offsets that
// fn_members publishes. All PyObject* fields except data are strong references, and data is owned
// and deleted in fn_dealloc.
struct FnObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weaklist;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* signature;  // cached inspect.Signature
    PyObject* globals;    // the defining module's namespace (a dict), or NULL
    PyObject* klass;      // the class a method was defined in, or NULL
    FnData* data;
};

// The native function running on this thread, as a frame knows its code: the
// body reads its globals and its class through it.
// initial-exec: one load from the thread pointer, not a __tls_get_addr call per access
__attribute__((tls_model("initial-exec"))) thread_local FnObject* current_fn = nullptr;

// Makes `f` current for one call and restores the previous function on scope exit, even when an
// exception unwinds. A native body that calls another native function therefore gets its own
// globals and class back afterwards.
struct CurrentFn {
    FnObject* saved;
    explicit CurrentFn(FnObject* f) : saved(current_fn) { current_fn = f; }
    ~CurrentFn() { current_fn = saved; }
    CurrentFn(const CurrentFn&) = delete;
    CurrentFn& operator=(const CurrentFn&) = delete;
};

// Returns a new str, or NULL with the error set when a name cannot be encoded. For example, ['x']
// gives 'x', ['x','y'] gives 'x' and 'y', and three names give 'x', 'y', and 'z'.
PyObject* quoted_list(const std::vector<PyObject*>& names) {
    // 'a' / 'a' and 'b' / 'a', 'b', and 'c' (the interpreter's own wording)
    std::string out;
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(names[i], &size);
        if (!name) return nullptr;
        // With n=3, i=1 adds ", " and i=2 adds ", and ". With n=2 the only separator is " and ".
        if (i > 0) out += n == 2 ? " and " : i == n - 1 ? ", and " : ", ";
        out.append(1, '\'').append(name, static_cast<size_t>(size)).append(1, '\'');
    }
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Produces, for example, "f() missing 2 required positional arguments: 'a' and 'b'". If the list
// cannot be built, the encoding error is the one left set.
void missing_error(FnObject* f, const std::vector<PyObject*>& names) {
    PyObject* list = quoted_list(names);
    if (!list) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname,
                 (Py_ssize_t)names.size(), names.size() == 1 ? "" : "s", list);
    Py_DECREF(list);
}

// The count shown includes every positional parameter, self too, as the interpreter's message
// does. For example, (self, a, b=1) called with 5 arguments gives "takes from 2 to 3 positional
// arguments but 5 were given". With no defaults and a single parameter the wording is singular.
void too_many_positional(FnObject* f, Py_ssize_t given) {
    FnData* d = f->data;
    Py_ssize_t defcount = d->n_positional - d->n_pos_required;
    Py_ssize_t argcount = d->n_positional;
    bool plural;
    PyObject* sig;
    if (defcount) {
        plural = true;
        sig = PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount);
    } else {
        plural = argcount != 1;
        sig = PyUnicode_FromFormat("%zd", argcount);
    }
    if (!sig) return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname, sig,
                 plural ? "s" : "", given, given == 1 ? "was" : "were");
    Py_DECREF(sig);
}

// Only Positional parameters can be named by keyword, so the names of *args and **kwargs never
// match. The first pass compares pointers, which succeeds when the call site's keyword is the same
// interned str. The second pass compares text.
Py_ssize_t find_param(FnData* d, PyObject* key) {
    Py_ssize_t n = (Py_ssize_t)d->params.size();
    for (Py_ssize_t j = 0; j < n; ++j) {
        const ParamRt& p = d->params[j];
        if (p.kind == Param::Positional && p.name == key) return j;
    }
    for (Py_ssize_t j = 0; j < n; ++j) {
        const ParamRt& p = d->params[j];
        if (p.kind == Param::Positional && PyUnicode_Compare(p.name, key) == 0) return j;
    }
    return -1;
}

// Both the raw and the impl path run with `f` current, so global(), super_() and is_default() see
// this function. On the impl path every C++ exception becomes a set Python error and NULL. An
// empty py::object result becomes None.
PyObject* call_impl(FnObject* f, PyObject* const* slots) {
    FnData* d = f->data;
    CurrentFn running(f);
    if (d->raw) return d->raw(slots);
    try {
        Args a(slots);
        py::object r = d->impl(a);
        if (!r) Py_RETURN_NONE;
        return r.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } VORN_CATCH_ALL {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// The arguments of one call laid out in parameter order, with the *args
// tuple and **kwargs dict it owns. Binding runs in the interpreter's order of
// checks, so that a call with several faults reports the one a def reports:
// keywords (unexpected, duplicate), then too many positionals, then missing
// positionals, then missing keyword-only arguments.
class Binding {
public:
    // Up to 16 parameters use the inline array, and larger signatures allocate. Every slot starts
    // NULL because later stages use NULL to mean "not yet bound".
    Binding(FnObject* f, PyObject* const* args, Py_ssize_t n, PyObject* kwnames)
        : f_(f), d_(f->data), args_(args), n_(n), kwnames_(kwnames) {
        Py_ssize_t nparams = (Py_ssize_t)d_->params.size();
        if (nparams > (Py_ssize_t)std::size(small_)) {
            big_.reset(new PyObject*[nparams]);
            slots_ = big_.get();
        }
        for (Py_ssize_t j = 0; j < nparams; ++j) slots_[j] = nullptr;
    }
    // Only the *args tuple and **kwargs dict are owned. The other slots borrow from the caller's
    // array or from the stored defaults, so slots() is valid only while this Binding lives.
    ~Binding() {
        Py_XDECREF(varargs_);
        Py_XDECREF(varkw_);
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    // Each stage returns false with the Python error set.
    bool bind() { return positionals() && keywords() && positional_count() && defaults(); }
    PyObject* const* slots() const { return slots_; }

private:
    // Copies min(n, n_positional) arguments. For example, (a, b, *rest) called with 5 arguments
    // gives slots a and b plus a 3-tuple of the rest. Without *args, the surplus is left for
    // positional_count() to report. **kwargs always gets a dict, empty when no keyword lands in
    // it.
    bool positionals() {
        Py_ssize_t npos = n_ < d_->n_positional ? n_ : d_->n_positional;
        for (Py_ssize_t j = 0; j < npos; ++j) slots_[j] = args_[j];
        if (d_->varargs >= 0) {
            Py_ssize_t extra = n_ > d_->n_positional ? n_ - d_->n_positional : 0;
            if (!(varargs_ = PyTuple_New(extra))) return false;
            for (Py_ssize_t j = 0; j < extra; ++j)
                PyTuple_SET_ITEM(varargs_, j, Py_NewRef(args_[d_->n_positional + j]));
            slots_[d_->varargs] = varargs_;
        }
        if (d_->varkw >= 0) {
            if (!(varkw_ = PyDict_New())) return false;
            slots_[d_->varkw] = varkw_;
        }
        return true;
    }

    bool keywords() {
        // Keyword values follow the positional arguments in the same vectorcall array, hence
        // args_[n_ + k].
        Py_ssize_t nkw = kwnames_ ? PyTuple_GET_SIZE(kwnames_) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames_, k);
            PyObject* value = args_[n_ + k];
            Py_ssize_t j = find_param(d_, key);
            if (j < 0) {
                if (!varkw_) {
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f_->qualname, key);
                    return false;
                }
                if (PyDict_SetItem(varkw_, key, value) < 0) return false;
                continue;
            }
            if (slots_[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f_->qualname, key);
                return false;
            }
            slots_[j] = value;
        }
        return true;
    }

    // Surplus positionals are an error only when there is no *args to absorb them.
    bool positional_count() {
        if (n_ <= d_->n_positional || d_->varargs >= 0) return true;
        too_many_positional(f_, n_);
        return false;
    }

    // Collects every missing required argument first so that one error names them all. The
    // defaults are then placed borrowed into the slots, which is what lets is_default() compare by
    // identity.
    bool defaults() {
        std::vector<PyObject*> missing;
        for (Py_ssize_t j = 0; j < d_->n_positional; ++j)
            if (!slots_[j] && !d_->params[j].default_value) missing.push_back(d_->params[j].name);
        if (!missing.empty()) {
            missing_error(f_, missing);
            return false;
        }
        for (Py_ssize_t j = 0; j < d_->n_positional; ++j)
            if (!slots_[j]) slots_[j] = d_->params[j].default_value;
        return true;
    }

    FnObject* f_;
    FnData* d_;
    PyObject* const* args_;
    Py_ssize_t n_;
    PyObject* kwnames_;
    PyObject* small_[16];
    std::unique_ptr<PyObject*[]> big_;
    // Points at small_ unless the constructor switched it to big_.
    PyObject** slots_ = small_;
    PyObject* varargs_ = nullptr;
    PyObject* varkw_ = nullptr;
};

// The fast path passes the caller's argument array straight through as the slot array, with no
// copying. For example, f(self, x) called with exactly 2 positionals and no keywords qualifies,
// while any default left unfilled, keyword or *args falls through to full binding.
PyObject* bind_and_call(FnObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FnData* d = f->data;
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nparams = (Py_ssize_t)d->params.size();
    // Fast path: exactly the positional parameters, nothing else.
    if ((!kwnames || PyTuple_GET_SIZE(kwnames) == 0) && n == nparams && d->n_positional == nparams)
        return call_impl(f, args);
    Binding binding(f, args, n, kwnames);
    if (!binding.bind()) return nullptr;
    return call_impl(f, binding.slots());
}

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Each call takes one level of the interpreter's recursion limit, as a def's frame
    // does: any cycle or deep chain that passes through a native function (a store
    // reading through its parents, a model delegating to itself, a handler raising its
    // own event) ends in RecursionError instead of overflowing the C stack.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = bind_and_call((FnObject*)self, args, nargsf, kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

// Looked up on the class (no instance, or None) the function itself comes back; looked up on an
// instance it becomes a bound method, as a def does.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Reports every reference that can form a cycle: the dict, the cached signature, the globals, the
// defining class, the defaults and the annotations.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FnObject* f = (FnObject*)self;
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->globals);
    Py_VISIT(f->klass);
    if (f->data) {
        for (auto& p : f->data->params) {
            Py_VISIT(p.default_value);
            Py_VISIT(p.annotation);
        }
        Py_VISIT(f->data->returns);
    }
    return 0;
}

// Drops the same references that fn_traverse reports, so the collector can break cycles. The names
// and the FnData stay in place until dealloc.
int fn_clear(PyObject* self) {
    FnObject* f = (FnObject*)self;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->klass);
    if (f->data) {
        for (auto& p : f->data->params) {
            Py_CLEAR(p.default_value);
            Py_CLEAR(p.annotation);
        }
        Py_CLEAR(f->data->returns);
    }
    return 0;
}

// Untracks first so the collector never visits a half-freed object, and clears weak references
// before the fields go. The strings and parameter names come next, and FnData is deleted last.
void fn_dealloc(PyObject* self) {
    FnObject* f = (FnObject*)self;
    PyObject_GC_UnTrack(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    if (f->data) {
        for (auto& p : f->data->params) Py_CLEAR(p.name);
        delete f->data;
        f->data = nullptr;
    }
    Py_TYPE(self)->tp_free(self);
}

PyObject* fn_repr(PyObject* self) {
    FnObject* f = (FnObject*)self;
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// A str returned by __reduce__ makes pickle store a reference that it resolves by this name in
// __module__, rather than the function's state.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, like a def: module + qualname.
    FnObject* f = (FnObject*)self;
    Py_INCREF(f->qualname);
    return f->qualname;
}

// Returns the tuple of trailing positional defaults, or None when there are none. For example,
// (self, a, b=1, c=None) has n_pos_required=2 and n_positional=4, which yields (1, None).
PyObject* get_defaults(PyObject* self, void*) {
    FnData* d = ((FnObject*)self)->data;
    Py_ssize_t first = d->n_pos_required, n = d->n_positional;
    if (first >= n) Py_RETURN_NONE;
    PyObject* t = PyTuple_New(n - first);
    if (!t) return nullptr;
    for (Py_ssize_t j = first; j < n; ++j) {
        Py_INCREF(d->params[j].default_value);
        PyTuple_SET_ITEM(t, j - first, d->params[j].default_value);
    }
    return t;
}

// no definition has keyword-only parameters
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// Builds a new dict on every access, from the parameters that carry an annotation plus "return"
// when a return annotation exists.
PyObject* get_annotations(PyObject* self, void*) {
    FnData* d = ((FnObject*)self)->data;
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (auto& p : d->params)
        if (p.annotation && PyDict_SetItem(dict, p.name, p.annotation) < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    if (d->returns && PyDict_SetItemString(dict, "return", d->returns) < 0) {
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

// Builds an inspect.Signature on first access and caches it. Each parameter kind maps onto the
// matching inspect kind, and a missing default or annotation maps onto Parameter.empty. Any Python
// error is restored and NULL is returned.
PyObject* get_signature(PyObject* self, void*) {
    FnObject* f = (FnObject*)self;
    if (f->signature) {
        Py_INCREF(f->signature);
        return f->signature;
    }
    try {
        py::module_ inspect = py::module_::import("inspect");  // lazily: costly at import time
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list params;
        for (auto& p : f->data->params) {
            const char* kind = p.kind == Param::Positional ? "POSITIONAL_OR_KEYWORD"
                               : p.kind == Param::VarArgs  ? "VAR_POSITIONAL"
                                                           : "VAR_KEYWORD";
            py::dict kw;
            kw["default"] = p.default_value ? py::handle(p.default_value) : empty;
            kw["annotation"] = p.annotation ? py::handle(p.annotation) : empty;
            params.append(Parameter(py::handle(p.name), Parameter.attr(kind), **kw));
        }
        py::dict kw;
        kw["return_annotation"] = f->data->returns ? py::handle(f->data->returns) : empty;
        py::object sig = inspect.attr("Signature")(params, **kw);
        // One reference is kept by the cache, and the other is handed to the caller.
        f->signature = sig.inc_ref().ptr();
        return sig.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* get_isabstract(PyObject* self, void*) {
    // Stored in the instance dict by the class builder; absent means False.
    FnObject* f = (FnObject*)self;
    if (f->dict) {
        PyObject* v = PyDict_GetItemString(f->dict, "__isabstractmethod__");
        if (v) {
            Py_INCREF(v);
            return v;
        }
    }
    Py_RETURN_FALSE;
}

// Creates the instance dict on first write. Deleting an absent flag raises AttributeError, not
// KeyError, as deleting a missing attribute does.
int set_isabstract(PyObject* self, PyObject* value, void*) {
    FnObject* f = (FnObject*)self;
    if (!f->dict && !(f->dict = PyDict_New())) return -1;
    if (!value) {
        if (PyDict_DelItemString(f->dict, "__isabstractmethod__") == 0) return 0;
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_AttributeError, "__isabstractmethod__");
        }
        return -1;
    }
    return PyDict_SetItemString(f->dict, "__isabstractmethod__", value);
}

// __name__ and __qualname__ stay str objects, as on a def: repr, pickling and
// the argument errors format them as text.
PyObject* get_name(PyObject* self, void*) { return Py_NewRef(((FnObject*)self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(((FnObject*)self)->qualname); }

// Refuses deletion (value NULL) and non-str values, which keeps name and qualname usable as %U
// arguments in the error messages.
int set_text(PyObject*& field, PyObject* value, const char* message) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(field, value);
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(((FnObject*)self)->name, value, "__name__ must be set to a string object");
}

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(((FnObject*)self)->qualname, value, "__qualname__ must be set to a string object");
}

// The three *offset__ members are how a type made by PyType_FromSpec learns where its weaklist,
// dict and vectorcall pointer live. __module__ and __doc__ are writable like a def's.
PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(FnObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FnObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FnObject, globals), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FnObject, weaklist), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FnObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FnObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __defaults__, __kwdefaults__, __annotations__ and __signature__ are read-only, because the
// binder reads FnData and never these attributes.
PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__isabstractmethod__", get_isabstract, set_isabstract, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// tp_call through PyVectorcall_Call sends calls made with a tuple and a dict through the same
// fn_vectorcall path as vectorcalls.
PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, (void*)fn_dealloc},
    {Py_tp_traverse, (void*)fn_traverse},
    {Py_tp_clear, (void*)fn_clear},
    {Py_tp_repr, (void*)fn_repr},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)fn_descr_get},
    {Py_tp_members, fn_members},
    {Py_tp_getset, fn_getset},
    {Py_tp_methods, fn_methods},
    {Py_tp_getattro, (void*)PyObject_GenericGetAttr},
    {Py_tp_setattro, (void*)PyObject_GenericSetAttr},
    {0, nullptr},
};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call obj.method(...) with obj prepended as the
// first argument, skipping the bound method that fn_descr_get would make.
PyType_Spec fn_spec = {
    "vorn_core.native_function",
    sizeof(FnObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    fn_slots,
};

// Creates the type on first use and keeps it for the rest of the process.
PyTypeObject* fn_type() {
    static PyTypeObject* type = nullptr;  // immortal for the process: never released
    if (!type) {
        type = (PyTypeObject*)PyType_FromSpec(&fn_spec);
        if (!type) throw py::error_already_set();
    }
    return type;
}

// Exact type check: only objects that make_function created carry FnObject fields.
bool is_native_function(py::handle h) { return Py_TYPE(h.ptr()) == fn_type(); }

}  // namespace

// Rejects malformed signatures with std::logic_error: a positional after *args, or a parameter
// without a default after one with a default. For example, (self, a, b=1, *args, **kw) gives
// n_positional=3, n_pos_required=2, varargs=3 and varkw=4.
py::object make_function(FnSpec spec) {
    auto data = std::make_unique<FnData>();
    bool seen_default = false, seen_star = false;
    for (auto& p : spec.params) {
        ParamRt rt;
        rt.name = PyUnicode_InternFromString(p.name.c_str());
        rt.kind = p.kind;
        rt.default_value = p.default_value ? p.default_value.inc_ref().ptr() : nullptr;
        rt.annotation = p.annotation ? p.annotation.inc_ref().ptr() : nullptr;
        Py_ssize_t idx = (Py_ssize_t)data->params.size();
        switch (p.kind) {
            case Param::Positional:
                if (seen_star) throw std::logic_error("positional parameter after *args: " + spec.name);
                if (rt.default_value) seen_default = true;
                else if (seen_default) throw std::logic_error("non-default after default: " + spec.name);
                else ++data->n_pos_required;
                ++data->n_positional;
                break;
            case Param::VarArgs:
                data->varargs = idx;
                seen_star = true;
                break;
            case Param::VarKeywords:
                data->varkw = idx;
                break;
        }
        data->params.push_back(rt);
    }
    data->returns = spec.returns ? spec.returns.inc_ref().ptr() : nullptr;
    data->impl = std::move(spec.impl);
    data->raw = spec.raw;

    PyTypeObject* type = fn_type();
    // Every field is set before GC tracking, since fn_traverse and fn_clear read them.
    FnObject* f = PyObject_GC_New(FnObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weaklist = nullptr;
    f->signature = nullptr;
    f->globals = spec.globals ? spec.globals.inc_ref().ptr() : nullptr;
    f->klass = nullptr;
    f->data = data.release();
    f->name = PyUnicode_FromString(spec.name.c_str());
    f->qualname = PyUnicode_FromString((spec.qualname.empty() ? spec.name : spec.qualname).c_str());
    f->module = PyUnicode_FromString(spec.module.c_str());
    f->doc = spec.doc ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
    PyObject_GC_Track((PyObject*)f);
    // Ownership passes to `fn` before the string checks, so a failed string creation releases the
    // object through fn_dealloc, whose Py_CLEAR tolerates the NULL fields.
    py::object fn = py::reinterpret_steal<py::object>((PyObject*)f);
    if (!f->name || !f->qualname || !f->module || !f->doc) throw py::error_already_set();
    return fn;
}

// Objects that are not native functions are ignored. A second call replaces the class set earlier.
void set_defining_class(py::handle fn, py::handle cls) {
    if (!is_native_function(fn)) return;
    FnObject* f = (FnObject*)fn.ptr();
    Py_XINCREF(cls.ptr());
    Py_XSETREF(f->klass, cls.ptr());
}

// The previous function is saved before the type check, so a refused argument leaves current_fn
// untouched.
RunningAs::RunningAs(py::handle native_function) : saved_(current_fn) {
    if (!is_native_function(native_function)) raise(PyExc_TypeError, "not a native function");
    current_fn = (FnObject*)native_function.ptr();
}

RunningAs::~RunningAs() { current_fn = static_cast<FnObject*>(saved_); }

// True when the slot holds the very default object, which defaults() places borrowed. That is also
// the case when the caller passed that same object explicitly.
bool is_default(const Args& a, size_t slot) {
    if (!current_fn || slot >= current_fn->data->params.size()) raise(PyExc_SystemError, "no such parameter");
    return a[slot].ptr() == current_fn->data->params[slot].default_value;
}

// Raises SystemError outside a native call, or for a function made without globals.
py::handle current_globals() {
    if (!current_fn || !current_fn->globals) raise(PyExc_SystemError, "no module namespace for this call");
    return current_fn->globals;
}

// Calls super(klass, self) through the super type with the class recorded by set_defining_class.
py::object super_(py::handle self) {
    if (!current_fn || !current_fn->klass) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    PyObject* args[] = {current_fn->klass, self.ptr()};
    return steal(PyObject_Vectorcall((PyObject*)&PySuper_Type, args, 2, nullptr));
}

}  // namespace vorn
