// vorn_core.store: the in-memory attribute store shared by the steps of a pipeline.
#include "py/binding.hpp"

namespace vorn {
namespace {

// Slot names, interned once per process.
PyObject* s_db = nullptr;
PyObject* s_parent = nullptr;
PyObject* s_pipeline_name = nullptr;

// Slots are read with the generic access so that a store made without its
// constructor (copy, unpickle) never re-enters __getattr__.
PyObject* slot(PyObject* self, PyObject* name) {
    PyObject* v = PyObject_GenericGetAttr(self, name);
    if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return v;  // new reference, or NULL (with an error set only if it was not a miss)
}

// 1 when `name` is the lower-cased name of the pipeline bound to this store,
// 0 when not, -1 with the error set.
int is_pipeline_name(PyObject* self, PyObject* name) {
    PyObject* pname = slot(self, s_pipeline_name);
    if (!pname) return PyErr_Occurred() ? -1 : 0;
    int eq = pname == Py_None ? 0 : PyObject_RichCompareBool(pname, name, Py_EQ);
    Py_DECREF(pname);
    return eq;
}

// The store itself when `name` is its pipeline's name; otherwise the
// AttributeError(name) of a miss.
PyObject* self_or_miss(PyObject* self, PyObject* name) {
    int eq = is_pipeline_name(self, name);
    if (eq < 0) return nullptr;
    if (eq) {
        Py_INCREF(self);
        return self;
    }
    PyErr_SetObject(PyExc_AttributeError, name);
    return nullptr;
}

// Own data first, then the parent chain, then the pipeline's name: a field
// always wins over the name binding, so a pipeline named like one of its own
// fields ("Model", "Dataset") still reads that field.
VORN_SIGNATURE(InitArgs, (self), (parent_store, .none().t(py::str("Store"))));
VORN_SIGNATURE(DefaultArgs, (self), (field), (default_value));
VORN_SIGNATURE(PipelineArgs, (self), (pipeline, .t(py::str("vorn_core.Pipeline"))));
VORN_SIGNATURE(SetArgs, (self), (name, .t(builtin("str"))), (value, .t(typing("Any"))));
VORN_SIGNATURE(NameArgs, (self), (name, .t(builtin("str"))));
VORN_SIGNATURE(StateArgs, (self), (state));

PyObject* store_getattr(PyObject* const* a) {
    PyObject* self = a[NameArgs::self];
    PyObject* name = a[NameArgs::name];
    PyObject* db = slot(self, s_db);
    if (!db && PyErr_Occurred()) return nullptr;
    if (db) {
        PyObject* v;
        if (PyDict_Check(db)) {
            v = PyDict_GetItemWithError(db, name);
            Py_XINCREF(v);
        } else {
            v = PyObject_GetItem(db, name);
            if (!v && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
        }
        Py_DECREF(db);
        if (v) return v;
        if (PyErr_Occurred()) return nullptr;
    }
    PyObject* parent = slot(self, s_parent);
    if (!parent && PyErr_Occurred()) return nullptr;
    if (!parent) return self_or_miss(self, name);
    int truth = PyObject_IsTrue(parent);
    if (truth <= 0) {
        Py_DECREF(parent);
        return truth < 0 ? nullptr : self_or_miss(self, name);
    }
    // A parent chain that loops (a store made its own parent, a crafted pickle) or is
    // very long ends in RecursionError: each read through a parent is a call of this
    // native function, which takes a level of the interpreter's limit.
    PyObject* v = PyObject_GetAttr(parent, name);
    Py_DECREF(parent);
    if (v || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
    // The parent's miss is held aside while the name is compared: the comparison may
    // run Python code (a str subclass's __eq__), and reading the name slot of a store
    // its constructor never saw clears an AttributeError of its own.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    int eq = is_pipeline_name(self, name);
    if (eq == 0) {
        PyErr_Restore(type, value, trace);  // the parent's AttributeError, unchanged
        return nullptr;
    }
    if (eq > 0) {
        Py_DECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        Py_INCREF(self);
        return self;
    }
    chain_context(type, value, trace);
    return nullptr;
}

PyObject* store_setattr(PyObject* const* a) {
    PyObject *self = a[SetArgs::self], *name = a[SetArgs::name], *value = a[SetArgs::value];
    int eq = PyObject_RichCompareBool(name, s_pipeline_name, Py_EQ);
    if (eq < 0) return nullptr;
    if (eq) {
        if (object_setattr(self, name, value) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    PyObject* db = PyObject_GenericGetAttr(self, s_db);
    if (!db) return nullptr;
    int rc = PyObject_SetItem(db, name, value);
    Py_DECREF(db);
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* store_delattr(PyObject* const* a) {
    PyObject *self = a[NameArgs::self], *name = a[NameArgs::name];
    PyObject* db = PyObject_GenericGetAttr(self, s_db);
    if (!db) return nullptr;
    int rc = PyObject_DelItem(db, name);
    Py_DECREF(db);
    if (rc < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
        PyErr_SetObject(PyExc_AttributeError, name);
        return nullptr;
    }
    Py_RETURN_NONE;
}

void set_slot(py::handle self, PyObject* name, py::handle value) {
    if (object_setattr(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object store_init(Args& a) {
    py::handle self = a[InitArgs::self];
    set_slot(self, s_db, py::dict());
    set_slot(self, s_parent, a[InitArgs::parent_store]);
    set_slot(self, s_pipeline_name, py::none());
    return py::none();
}

py::object store_set_default(Args& a) {
    using A = DefaultArgs;
    if (!has_attr(a[A::self], a[A::field]))
        if (PyObject_SetAttr(a[A::self].ptr(), a[A::field].ptr(), a[A::default_value].ptr()) < 0)
            throw py::error_already_set();
    return py::none();
}

py::object store_set_pipeline(Args& a) {
    py::object lowered = a[PipelineArgs::pipeline].attr("name").attr("lower")();
    if (PyObject_SetAttr(a[PipelineArgs::self].ptr(), s_pipeline_name, lowered.ptr()) < 0)
        throw py::error_already_set();
    return py::none();
}

py::object store_getstate(Args& a) {
    PyObject* self = a[SelfArgs::self].ptr();
    py::object db = py::reinterpret_steal<py::object>(slot(self, s_db));
    if (!db && PyErr_Occurred()) throw py::error_already_set();
    py::object parent = py::reinterpret_steal<py::object>(slot(self, s_parent));
    if (!parent && PyErr_Occurred()) throw py::error_already_set();
    py::object name = py::reinterpret_steal<py::object>(slot(self, s_pipeline_name));
    if (!name && PyErr_Occurred()) throw py::error_already_set();
    return py::make_tuple(db ? db : py::dict(), parent ? parent : py::none(), name ? name : py::none());
}

py::object store_setstate(Args& a) {
    PyObject* state = a[StateArgs::state].ptr();
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 3 || !PyDict_Check(PyTuple_GET_ITEM(state, 0)))
        raise(PyExc_TypeError, std::string("Store state must be a tuple (dict, parent store, pipeline name), "
                                           "got ") +
                                   Py_TYPE(state)->tp_name);
    // A copy of the field dictionary: copy.copy hands over the original's
    // own, and a shallow copy must not write into it.
    py::object db = steal(PyDict_Copy(PyTuple_GET_ITEM(state, 0)));
    py::handle self = a[StateArgs::self];
    set_slot(self, s_db, db);
    set_slot(self, s_parent, PyTuple_GET_ITEM(state, 1));
    set_slot(self, s_pipeline_name, PyTuple_GET_ITEM(state, 2));
    return py::none();
}

void body(py::module_ m) {
    s_db = PyUnicode_InternFromString("_db");
    s_parent = PyUnicode_InternFromString("_parent_store");
    s_pipeline_name = PyUnicode_InternFromString("_pipeline_name");
    py::object Any = typing("Any");
    m.attr("Any") = Any;
    py::object str = builtin("str");

    ClassBuilder cb(m, "Store");
    cb.doc(R"(A very basic store implementation

Presently an in-memory store.)");
    cb.attr("__slots__", py::make_tuple("_db", "_parent_store", "_pipeline_name"));
    cb.method({.name = "__init__", .params = InitArgs::params(m), .impl = store_init});
    cb.method({.name = "set_default",
               .doc = R"(Set default value for a given field if not present

:param field: String, name of field.
:param default_value: Any, value if field not already present.)",
               .params = DefaultArgs::params(m),
               .impl = store_set_default});
    cb.method({.name = "set_pipeline", .params = PipelineArgs::params(m), .impl = store_set_pipeline});
    cb.method({.name = "__setattr__",
               .doc = "Store an attribute in the data store",
               .params = SetArgs::params(m),
               .returns = py::none(),
               .raw = store_setattr});
    cb.method({.name = "__getattr__",
               .doc = R"(Get an attribute from the data store or this store if the name matches.

:param name: Str name of the attribute to get.
:returns: Object stored against this name.
:raises: AttributeError if `name` is missing.)",
               .params = NameArgs::params(m),
               .returns = Any,
               .raw = store_getattr});
    cb.method({.name = "__delattr__",
               .doc = R"(Remove an item from the store

>>> s = Store()
>>> s.data = [1, 2, 3]
>>> del s.data)",
               .params = NameArgs::params(m),
               .returns = py::none(),
               .raw = store_delattr});
    // Copying and pickling: the state is the three slots, restored without the
    // assignment rule.
    cb.method({.name = "__getstate__", .params = SelfArgs::params(), .impl = store_getstate});
    cb.method({.name = "__setstate__", .params = StateArgs::params(m), .impl = store_setstate});
    cb.build();
}

ModuleRegistrar reg("vorn_core.store", body);

}  // namespace
}  // namespace vorn
