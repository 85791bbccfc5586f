// Shared input/output forms of the numerical kernels: raw strided 1-D views of numpy
// arrays and the status the binding maps onto a Python error or a numpy fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn::kernels {

// Element types the kernels read. The binding maps numpy dtypes onto these; any other
// dtype (float16, longdouble, complex, object, datetime, ...) never reaches a kernel.
enum class DType : std::uint8_t { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// A strided 1-D view: element k lives at data + k * stride_bytes (the stride may be zero
// or negative, and elements need not be aligned).
struct Span {
    const char* data = nullptr;
    std::int64_t size = 0;
    std::int64_t stride_bytes = 0;
    DType dtype = DType::F64;
};

// A strided float64 destination column (for example one column of a 2-D result array).
struct OutColumn {
    double* data = nullptr;
    std::int64_t size = 0;
    std::int64_t stride_bytes = 0;
};

enum class Status : std::uint8_t {
    Ok,
    Unsupported,     // the kernel cannot reproduce numpy exactly here: run the numpy code instead
    LengthMismatch,  // inputs that must have one row count have different ones (no broadcasting)
};

namespace detail {

// Bool elements are read as bytes and normalised, so a bool array viewed from other bytes
// still compares as numpy's bool loops do.
template <class T>
inline T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <>
inline bool load<bool>(const char* p) {
    return *reinterpret_cast<const unsigned char*>(p) != 0;
}

// Calls f(T{}) with the C++ element type of t; one switch per call, then tight loops.
// Always inlined, so that a caller compiled for a wider instruction set compiles the loops
// for it too.
template <class F>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline decltype(auto) dispatch(DType t, F&& f) {
    switch (t) {
        case DType::Bool:
            return f(bool{});
        case DType::I8:
            return f(std::int8_t{});
        case DType::I16:
            return f(std::int16_t{});
        case DType::I32:
            return f(std::int32_t{});
        case DType::I64:
            return f(std::int64_t{});
        case DType::U8:
            return f(std::uint8_t{});
        case DType::U16:
            return f(std::uint16_t{});
        case DType::U32:
            return f(std::uint32_t{});
        case DType::U64:
            return f(std::uint64_t{});
        case DType::F32:
            return f(float{});
        case DType::F64:
            break;
    }
    return f(double{});
}

}  // namespace detail
}  // namespace vorn::kernels
