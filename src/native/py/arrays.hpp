// numpy arrays as the kernels' strided views. Only plain ndarrays (no
// subclass) of a dtype the kernels read, in native byte order, qualify: for
// anything else the caller runs the numpy code instead.
#pragma once

#include "binding.hpp"
#include "../kernels/span.hpp"

#include <optional>

namespace vorn {

// The kernel element type of a numpy dtype object, if it has one.
std::optional<kernels::DType> kernel_dtype(py::handle dtype);

// A 1-D array as a read-only span.
std::optional<kernels::Span> as_span(py::handle array);

// Column `i` of a writeable 2-D float64 array as a destination.
std::optional<kernels::OutColumn> out_column(py::handle array, Py_ssize_t i);

}  // namespace vorn
