// The interpreter's recursion guard for C++ code that recurses within one
// native call (a walk over nested containers): a deep nesting raises
// RecursionError instead of overflowing the C stack. Recursion from one native
// call into another needs none: every call of a native function takes a level.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn {

class RecursionGuard {
public:
    // Throws py::error_already_set (RecursionError) when the limit is reached.
    explicit RecursionGuard(const char* where = " while calling a Python object") {
        if (Py_EnterRecursiveCall(where)) throw pybind11::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace vorn
