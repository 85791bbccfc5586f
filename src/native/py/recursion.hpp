// The interpreter's recursion guard for native code that recurses through
// Python objects (stores reading through their parents, pipelines running
// their phases): a cycle or a deep chain raises RecursionError, as a `def`
// would, instead of overflowing the C stack.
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
