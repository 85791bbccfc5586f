// numpy arrays as the kernels' strided views. Only plain ndarrays (no
// subclass) of a dtype the kernels read, in native byte order, qualify: for
// anything else the caller runs the numpy code instead.
#pragma once

#include "binding.hpp"
#include "../kernels/counts.hpp"
#include "../kernels/span.hpp"

#include <optional>

namespace vorn {

// The kernel element type of a numpy dtype object, if it has one.
std::optional<kernels::DType> kernel_dtype(py::handle dtype);

// A 1-D array as a read-only span.
std::optional<kernels::Span> as_span(py::handle array);

// Column `i` of a writeable 2-D float64 array as a destination.
std::optional<kernels::OutColumn> out_column(py::handle array, Py_ssize_t i);

// A Python bool, int or float, or a numpy scalar of a kernel dtype, as a
// kernel scalar.
std::optional<kernels::Scalar> as_scalar(py::handle h);

// The kernels compare as numpy 1.x does. `array == scalar` gives the same
// answer under numpy 2's promotion rules for float64 arrays and for integer
// (or bool) arrays against integer (or bool) scalars; other pairs only agree on
// numpy 1.x.
bool same_equality_everywhere(kernels::DType array, const kernels::Scalar& s);

}  // namespace vorn
