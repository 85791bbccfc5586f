// Pipeline classes whose behaviour comes with a later feature: the class exists
// (so the subpackage imports and exports it) and its constructor says so.
#pragma once

#include "../py/binding.hpp"

#include <string>

namespace vorn {

inline py::object define_placeholder_pipeline(py::module_ m, const char* name, const char* doc) {
    ClassBuilder cb(m, name);
    cb.doc(doc);
    std::string what = std::string(name) + " is not available yet";
    cb.method({.name = "__init__",
               .params = {arg("self"), star("args"), starstar("kwargs")},
               .impl = [what](Args&) -> py::object { raise(PyExc_NotImplementedError, what); }});
    return cb.build(py::make_tuple(import_from("vorn_core.pipeline", "Pipeline")));
}

}  // namespace vorn
