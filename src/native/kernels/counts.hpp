// One-pass confusion counts with numpy 1.26's `==` semantics.
//
// Every comparison gives what numpy 1.26 gives for `array == array` and `array == scalar`
// (legacy value-based casting of the scalar), roundings included: integers against integers
// compare exactly (int64 against uint64 too), `int64 array == 2.0**63` compares in float64
// (so 2**63 - 1 equals it), a float32 array compares with the Python float 0.1 in float32,
// NaN equals nothing.
#pragma once

#include <cstdint>

#include "span.hpp"

namespace vorn::kernels {

// A scalar operand: a Python bool/int/float or a numpy scalar.
//   Python bool  -> from_bool(v)
//   Python int   -> from_int(v) for [-2**63, 2**63), from_uint(v) for [2**63, 2**64);
//                   anything wider is an object comparison in numpy: do not call the kernel
//   Python float -> from_float(v)
//   numpy scalar -> the same helpers with its dtype (np.uint8(3) -> from_uint(3, DType::U8),
//                   np.float32(x) -> from_float(double(x), DType::F32), np.bool_ -> from_bool);
//                   float16, longdouble and the like: do not call the kernel
// numpy decides by the value and the dtype's kind (bool, signed, unsigned, float), so an
// np.int8 and a Python int of the same value compare alike.
struct Scalar {
    DType dtype = DType::I64;
    std::int64_t i = 0;   // Bool (0/1) and signed integer dtypes
    std::uint64_t u = 0;  // unsigned integer dtypes
    double d = 0.0;       // F32 and F64 (a float32 value is exact in a double)

    static Scalar from_bool(bool v) {
        Scalar s;
        s.dtype = DType::Bool;
        s.i = v ? 1 : 0;
        return s;
    }
    static Scalar from_int(std::int64_t v, DType dtype = DType::I64) {
        Scalar s;
        s.dtype = dtype;
        s.i = v;
        return s;
    }
    static Scalar from_uint(std::uint64_t v, DType dtype = DType::U64) {
        Scalar s;
        s.dtype = dtype;
        s.u = v;
        return s;
    }
    static Scalar from_float(double v, DType dtype = DType::F64) {
        Scalar s;
        s.dtype = dtype;
        s.d = v;
        return s;
    }
};

// Counts over a set of rows, each the count_nonzero of the numpy expression in the comment.
struct ConfusionCounts {
    std::int64_t rows = 0;       // len(label)
    std::int64_t correct = 0;    // pred == label
    std::int64_t label_pos = 0;  // label == POS
    std::int64_t true_pos = 0;   // (pred == label) & (label == POS)
    std::int64_t label_neg = 0;  // label == NEG
    std::int64_t true_neg = 0;   // (pred == label) & (label == NEG)
    std::int64_t pred_pos = 0;   // pred == POS
};

struct ConfusionResult {
    Status status = Status::Ok;
    ConfusionCounts counts;
};

// Same counts for all rows and for the rows with protected == PRIV and protected == UNPRIV
// (computed independently: with PRIV == UNPRIV both groups are the same rows).
struct GroupConfusionResult {
    Status status = Status::Ok;
    ConfusionCounts all;
    ConfusionCounts priv;
    ConfusionCounts unpriv;
};

struct ChangeCounts {
    std::int64_t pos_to_neg = 0;   // (predi == POS) & (predf == NEG)
    std::int64_t neg_to_pos = 0;   // (predi == NEG) & (predf == POS)
    std::int64_t final_pos = 0;    // predf == POS
    std::int64_t initial_pos = 0;  // predi == POS
    std::int64_t final_neg = 0;    // predf == NEG
    std::int64_t initial_neg = 0;  // predi == NEG
};

struct ChangeResult {
    Status status = Status::Ok;
    ChangeCounts counts;
};

// Status::LengthMismatch: the row counts differ and neither is 1 (numpy raises).
// Status::Unsupported: a row count of 1 against another one (numpy broadcasts).
// Every DType and Scalar combination is computed natively.
ConfusionResult confusion_counts(const Span& pred, const Span& label, const Scalar& pos, const Scalar& neg);

GroupConfusionResult group_confusion_counts(const Span& pred, const Span& label, const Span& protected_attr,
                                            const Scalar& pos, const Scalar& neg, const Scalar& priv,
                                            const Scalar& unpriv);

ChangeResult predictions_changed_counts(const Span& predi, const Span& predf, const Scalar& pos, const Scalar& neg);

// out[i] = (a[start + i] == v) as a 0/1 byte, for i < n, with the same `==` as above.
void equal_mask(const Span& a, const Scalar& v, std::int64_t start, std::int64_t n, std::uint8_t* out);

}  // namespace vorn::kernels
