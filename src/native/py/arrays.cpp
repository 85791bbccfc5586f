// numpy arrays as the kernels' strided views.
#include "arrays.hpp"

#include <pybind11/numpy.h>

#include <bit>

namespace vorn {
namespace {

namespace kn = vorn::kernels;

bool is_plain_ndarray(py::handle h) {
    static Ref ndarray;  // process lifetime
    if (!ndarray) ndarray.set(import("numpy").attr("ndarray"));
    return Py_TYPE(h.ptr()) == (PyTypeObject*)ndarray.ptr();
}

}  // namespace

std::optional<kn::DType> kernel_dtype(py::handle dtype) {
    if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
    // '=' native, '|' not applicable; an explicit order is native only if it is the machine's
    char order = dt.byteorder();
    char native = std::endian::native == std::endian::little ? '<' : '>';
    if (order != '=' && order != '|' && order != native) return std::nullopt;
    ssize_t size = dt.itemsize();
    switch (dt.kind()) {
        case 'b':
            if (size == 1) return kn::DType::Bool;
            break;
        case 'i':
            if (size == 1) return kn::DType::I8;
            if (size == 2) return kn::DType::I16;
            if (size == 4) return kn::DType::I32;
            if (size == 8) return kn::DType::I64;
            break;
        case 'u':
            if (size == 1) return kn::DType::U8;
            if (size == 2) return kn::DType::U16;
            if (size == 4) return kn::DType::U32;
            if (size == 8) return kn::DType::U64;
            break;
        case 'f':
            if (size == 4) return kn::DType::F32;
            if (size == 8) return kn::DType::F64;
            break;
    }
    return std::nullopt;
}

std::optional<kn::Span> as_span(py::handle array) {
    if (!is_plain_ndarray(array)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(array);
    if (a.ndim() != 1) return std::nullopt;
    auto t = kernel_dtype(a.dtype());
    if (!t) return std::nullopt;
    return kn::Span{static_cast<const char*>(a.data()), a.shape(0), a.strides(0), *t};
}

std::optional<kn::OutColumn> out_column(py::handle array, Py_ssize_t i) {
    if (!is_plain_ndarray(array)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(array);
    if (a.ndim() != 2 || i < 0 || i >= a.shape(1) || !a.writeable()) return std::nullopt;
    if (kernel_dtype(a.dtype()) != kn::DType::F64) return std::nullopt;
    char* base = static_cast<char*>(a.mutable_data()) + i * a.strides(1);
    return kn::OutColumn{reinterpret_cast<double*>(base), a.shape(0), a.strides(0)};
}

}  // namespace vorn
