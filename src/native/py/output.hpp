// C++ results as numpy arrays and pandas frames: the binding turns a kernel's
// plain vectors into the documented Python objects here.
#pragma once

#include "binding.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <utility>
#include <vector>

namespace vorn {

// A 1-D array that takes over the vector's memory (no copy): float64 from
// double, int64 from std::int64_t, and so on for the arithmetic types.
template <class T>
py::array to_array(std::vector<T>&& values) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "bool: std::vector<bool> has no data()");
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                          owned->data(), owner);
}

// pandas.DataFrame from named columns in order, with an optional index.
class FrameBuilder {
public:
    FrameBuilder& column(std::string name, py::object values) {
        names_.push_back(std::move(name));
        columns_.push_back(std::move(values));
        return *this;
    }
    template <class T>
    FrameBuilder& column(std::string name, std::vector<T>&& values) {
        return column(std::move(name), py::object(to_array(std::move(values))));
    }
    // Calls pandas.DataFrame(data[, index=index]), data a dict of the columns in order.
    py::object build(py::handle index = py::handle()) const;

private:
    std::vector<std::string> names_;
    std::vector<py::object> columns_;
};

}  // namespace vorn
