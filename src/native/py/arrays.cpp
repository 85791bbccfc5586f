// numpy arrays as the kernels' strided views.
#include "arrays.hpp"

#include <pybind11/numpy.h>

#include <bit>
#include <string>

namespace vorn {
namespace {

namespace kn = vorn::kernels;

// Only an object whose type is exactly numpy.ndarray passes, so any subclass of ndarray is
// refused. The type is imported on the first call and then held for the life of the process.
bool is_plain_ndarray(py::handle h) {
    static Ref ndarray;  // process lifetime
    if (!ndarray) ndarray.set(import("numpy").attr("ndarray"));
    return Py_TYPE(h.ptr()) == (PyTypeObject*)ndarray.ptr();
}

}  // namespace

// Gives a kernel dtype only when the byte order is native or not applicable and the kind and
// itemsize match a kernel type. For example, '>i4' on a little-endian machine gives nullopt.
// Complex, text, object and datetime kinds give nullopt too, as does any handle that is not a
// numpy dtype.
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
        default:
            break;
    }
    return std::nullopt;
}

// The span points at the array's own buffer and keeps its stride, so a sliced or reversed 1-D view
// works without a copy. The span is only valid while the array is alive. Arrays that are not plain
// ndarrays, or not 1-D, or not of a kernel dtype give nullopt.
std::optional<kn::Span> as_span(py::handle array) {
    if (!is_plain_ndarray(array)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(array);
    if (a.ndim() != 1) return std::nullopt;
    auto t = kernel_dtype(a.dtype());
    if (!t) return std::nullopt;
    return kn::Span{static_cast<const char*>(a.data()), a.shape(0), a.strides(0), *t};
}

// Column i of a writable 2-D float64 array, given as a base pointer and a row stride. For example,
// a C-ordered (5, 3) array has strides (24, 8), so column 2 starts 16 bytes in and steps 24 bytes
// per row. An index out of range, a read-only array or any other dtype gives nullopt.
std::optional<kn::OutColumn> out_column(py::handle array, Py_ssize_t i) {
    if (!is_plain_ndarray(array)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(array);
    if (a.ndim() != 2 || i < 0 || i >= a.shape(1) || !a.writeable()) return std::nullopt;
    if (kernel_dtype(a.dtype()) != kn::DType::F64) return std::nullopt;
    char* base = static_cast<char*>(a.mutable_data()) + i * a.strides(1);
    return kn::OutColumn{reinterpret_cast<double*>(base), a.shape(0), a.strides(0)};
}

// The check runs once per process. rfind with position 0 is a prefix test on numpy.__version__.
bool numpy_is_legacy() {
    static const bool legacy = [] {
        py::object v = import("numpy").attr("__version__");
        return std::string(py::str(v)).rfind("1.", 0) == 0;
    }();
    return legacy;
}

// Turns a Python bool, int or float, or a numpy scalar, into a kernel scalar. nullopt tells the
// caller to leave the comparison to numpy. A Python error from reading a numpy scalar is raised
// again as error_already_set.
std::optional<kn::Scalar> as_scalar(py::handle h) {
    static Ref np_generic;  // process lifetime
    if (!np_generic) np_generic.set(import("numpy").attr("generic"));
    kn::Scalar out;
    PyObject* o = h.ptr();
    if (PyBool_Check(o)) {
        out = kn::Scalar::from_bool(o == Py_True);
        return out;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        // Outside the long long range, this returns -1 with overflow set to +1 or -1 and no error
        // set. So -1 together with PyErr_Occurred means a real failure.
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (!overflow) {
            out = kn::Scalar::from_int(v);
            return out;
        }
        // numpy 2 refuses a bool array against an int past int64 (OverflowError)
        // where numpy 1 compares it: such ints go to numpy there
        if (overflow < 0 || !numpy_is_legacy()) return std::nullopt;
        // Only reached on numpy 1 for values from 2**63 up to 2**64 - 1, which become an unsigned
        // scalar.
        unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (PyErr_Occurred()) {  // 2**64 and above: numpy compares objects
            PyErr_Clear();
            return std::nullopt;
        }
        out = kn::Scalar::from_uint(u);
        return out;
    }
    if (PyFloat_CheckExact(o)) {
        out = kn::Scalar::from_float(PyFloat_AS_DOUBLE(o));
        return out;
    }
    // Exact-type checks sent int and float subclasses here. They pass only if they are also numpy
    // scalars, and then the kind and itemsize of their dtype choose the kernel type.
    int generic = PyObject_IsInstance(o, np_generic.ptr());
    if (generic < 0) throw py::error_already_set();
    if (!generic) return std::nullopt;
    PyObject* descr = PyObject_GetAttrString(o, "dtype");
    if (!descr) throw py::error_already_set();
    py::dtype dt = py::reinterpret_steal<py::dtype>(descr);
    if (!py::isinstance<py::dtype>(dt)) return std::nullopt;
    char kind = py::detail::array_descriptor_proxy(dt.ptr())->kind;
    ssize_t size = dt.itemsize();
    switch (kind) {
        case 'b': {
            int t = PyObject_IsTrue(o);
            if (t < 0) throw py::error_already_set();
            out = kn::Scalar::from_bool(t != 0);
            return out;
        }
        case 'i': {
            // The type is picked before the size is checked, but an unlisted size returns on the
            // next line before t is used.
            kn::DType t = size == 1   ? kn::DType::I8
                          : size == 2 ? kn::DType::I16
                          : size == 4 ? kn::DType::I32
                                      : kn::DType::I64;
            if (size != 1 && size != 2 && size != 4 && size != 8) return std::nullopt;
            // PyNumber_Index gives the exact Python int of the numpy integer, so no value is
            // rounded on the way to long long.
            py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(o));
            if (!idx) throw py::error_already_set();
            long long v = PyLong_AsLongLong(idx.ptr());
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            out = kn::Scalar::from_int(v, t);
            return out;
        }
        case 'u': {
            kn::DType t = size == 1   ? kn::DType::U8
                          : size == 2 ? kn::DType::U16
                          : size == 4 ? kn::DType::U32
                                      : kn::DType::U64;
            if (size != 1 && size != 2 && size != 4 && size != 8) return std::nullopt;
            py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(o));
            if (!idx) throw py::error_already_set();
            unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
            if (PyErr_Occurred()) throw py::error_already_set();
            out = kn::Scalar::from_uint(v, t);
            return out;
        }
        case 'f': {
            // float16 and any float wider than 8 bytes go to numpy.
            if (size != 4 && size != 8) return std::nullopt;
            double v = PyFloat_AsDouble(o);
            if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            out = kn::Scalar::from_float(v, size == 4 ? kn::DType::F32 : kn::DType::F64);
            return out;
        }
        default:
            return std::nullopt;
    }
}

// Whether the kernels' equality gives numpy's answer for this array and scalar. It is always true
// on numpy 1 and for float64 arrays. Otherwise a float32 array or a float scalar makes it false:
// an int32 array against 1.5 gives false, while an int64 array against 3 gives true.
bool same_equality_everywhere(kn::DType array, const kn::Scalar& s) {
    if (numpy_is_legacy() || array == kn::DType::F64) return true;
    const bool array_float = array == kn::DType::F32;
    const bool scalar_float = s.dtype == kn::DType::F32 || s.dtype == kn::DType::F64;
    return !array_float && !scalar_float;
}

}  // namespace vorn
