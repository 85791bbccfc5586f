// vorn_core.db.serializer: strict JSON text for the values of the JSON columns.
#include "../py/binding.hpp"
#include "../py/recursion.hpp"

#include <cmath>
#include <vector>

namespace vorn {
namespace {

// Containers on the path from the root to the value being walked: a value that
// holds itself is refused with the JSON encoder's own error.
class Walk {
public:
    // Lists and tuples both come back as new lists, and dicts as new dicts with the same keys. A
    // float that is nan or infinite becomes its str form, for example float("-inf") gives "-inf".
    // Anything else is returned as the same object.
    py::object operator()(py::handle obj) {
        PyObject* o = obj.ptr();
        if (PyList_Check(o) || PyTuple_Check(o))
            return container(obj, [&] {
                py::list out;
                for (py::handle item : obj) out.append((*this)(item));
                return out;
            });
        if (PyDict_Check(o))
            return container(obj, [&] {
                py::dict out;
                // Each item is split into key and value; only the value is walked, so a nan key
                // stays a float.
                for (py::handle kv : obj.attr("items")()) {
                    std::vector<py::object> pair = unpack(kv, 2);
                    // PyDict_SetItem returns -1 with a Python error set, and that error is
                    // rethrown as is.
                    if (PyDict_SetItem(out.ptr(), pair[0].ptr(), (*this)(pair[1]).ptr()) < 0)
                        throw py::error_already_set();
                }
                return out;
            });
        if (PyFloat_Check(o)) {
            double v = PyFloat_AsDouble(o);
            // A result of -1.0 is also a real value, so only a pending error marks a failed
            // conversion.
            if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (std::isnan(v) || std::isinf(v)) return py::str(obj);
        }
        return py::reinterpret_borrow<py::object>(obj);
    }

private:
    template <class Build>
    py::object container(py::handle obj, Build&& build) {
        // The check compares identity only against the ancestors on the current path. So a list
        // holding the same inner list twice is walked twice and accepted, while a list appended to
        // itself fails here.
        for (PyObject* p : path_)
            if (p == obj.ptr()) raise(PyExc_ValueError, "Circular reference detected");
        // The guard lives until this container's build returns, so it spans every nested call made
        // for the children.
        RecursionGuard guard(" while walking a stored value");
        path_.push_back(obj.ptr());
        try {
            py::object out = build();
            path_.pop_back();
            return out;
        } catch (...) {
            path_.pop_back();
            throw;
        }
    }
    // Borrowed pointers, valid while their owners hold them during the walk.
    std::vector<PyObject*> path_;
};

VORN_SIGNATURE(ObjArgs, (obj, .t(m.attr("Any"))));
VORN_SIGNATURE(WalkArgs, (obj));

// A fresh Walk for each call, so the ancestor path starts empty.
py::object walk_object_for_floats(Args& a) { return Walk()(a[ObjArgs::obj]); }

py::object substitute_named_floats(Args& a) {
    py::object copied = global("copy").attr("deepcopy")(a[ObjArgs::obj]);
    return global("_walk_object_for_floats")(copied);
}

py::object json_serializer(Args& a) {
    py::object value = global("substitute_named_floats")(a[ObjArgs::obj]);
    // Substitution must come first: with allow_nan false, json.dumps raises ValueError on any nan
    // or infinite float it still meets.
    return global("json").attr("dumps")(value, py::arg("cls") = global("NumpyJsonEncoder"),
                                        py::arg("allow_nan") = false);
}

VORN_SIGNATURE(DefaultArgs, (self), (o));

py::object encoder_default(Args& a) {
    py::object np = global("np");
    py::handle o = a[DefaultArgs::o];
    // Anything that is neither numpy kind goes to JSONEncoder.default, which raises TypeError.
    if (py::isinstance(o, np.attr("integer"))) return builtin("int")(o);
    if (py::isinstance(o, np.attr("floating"))) return builtin("float")(o);
    return global("json").attr("JSONEncoder").attr("default")(a[DefaultArgs::self], o);
}

void body(py::module_ m) {
    m.attr("__doc__") = py::str(
        R"(
Serialise values for the JSON columns of the database.

The stored text is strict JSON. Transformations:
- numpy floats to float
- numpy integers to int
- nan, -inf and inf to the strings "nan", "-inf" and "inf"
)");
    m.attr("copy") = import("copy");
    import_names(m, "typing", {"Any"});
    m.attr("json") = import("json");
    import_names(m, "math", {"isinf", "isnan"});
    m.attr("np") = import("numpy");

    py::object Any = m.attr("Any");
    def(m, {.name = "json_serializer",
            .doc = R"(Custom serialiser
)",
            .params = ObjArgs::params(m),
            .returns = builtin("str"),
            .impl = json_serializer});
    def(m, {.name = "substitute_named_floats",
            .doc = R"(Strip nan, inf and -inf from the given nested object.

The JSON fields of PostgreSQL refuse the NaN, Infinity and -Infinity tokens,
which standard JSON does not define.

:param obj: The object to trim.
:returns: A copy of the object in which the special float values are
    replaced with their string counterparts.
)",
            .params = ObjArgs::params(m),
            .returns = Any,
            .impl = substitute_named_floats});
    def(m, {.name = "_walk_object_for_floats",
            .doc = R"(Helper to recursively look through an item for nan, +/-inf

Examples:
    12 -> 12
    nan -> "nan"
    [1, 2, 3, nan, -inf, inf] -> [1, 2, 3, "nan", "-inf", "inf"]
    [1, 2, 3, [nan, nan, 6], 4] -> [1, 2, 3, ["nan", "nan", 6], 4]
    {1: "a", 2: nan, 3: "b"} -> {1: "a", 2: "nan", 3: "b"}
    {"results": [1, nan, nan, 9]} -> {"results": [1, "nan", "nan", 9]}
    (1, 2, 3, nan) -> [1, 2, 3, "nan"]
)",
            .params = WalkArgs::params(m),
            .impl = walk_object_for_floats});

    ClassBuilder cb(m, "NumpyJsonEncoder");
    cb.doc("Extend default JSON behaviour to support numpy values");
    cb.method({.name = "default", .params = DefaultArgs::params(m), .impl = encoder_default});
    // Subclassing JSONEncoder lets json.dumps take the class through cls and call this default
    // only for objects it cannot encode itself.
    cb.build(py::make_tuple(m.attr("json").attr("JSONEncoder")));
}

ModuleRegistrar reg("vorn_core.db.serializer", body);

}  // namespace
}  // namespace vorn
