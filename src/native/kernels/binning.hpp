// Quantile thresholds and bin numbers, bit-for-bit equal to numpy 1.26's
// `numpy.quantile(c, q, axis=0)` (method "linear") and `numpy.digitize(v, thresholds, right=True)`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "span.hpp"

namespace vorn::kernels {

// The quantile levels as numpy sees them after `np.asanyarray(q)`: float64 values, or an
// integer/bool array (a list of Python ints alone), which numpy handles without
// interpolation and which keeps the column's dtype. Levels of any other dtype (float32, ...)
// must not reach the kernel.
struct QuantileLevels {
    const double* values = nullptr;
    std::int64_t size = 0;
    bool integral = false;
};

struct Thresholds {
    Status status = Status::Ok;
    // dtype of numpy's result: F64 for float levels whatever the column, the column's dtype
    // for integral levels
    DType dtype = DType::F64;
    std::vector<double> values;  // exact: integer thresholds are kept below 2**53 in magnitude
};

// Reusable buffer for the column copy the selection permutes; share one across columns to
// pay for the allocation once.
class Scratch {
public:
    void* reserve(std::size_t bytes) {
        if (bytes > capacity_) {
            buffer_.reset(new unsigned char[bytes]);
            capacity_ = bytes;
        }
        return buffer_.get();
    }

private:
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t capacity_ = 0;
};

// numpy.quantile(column, q, axis=0). Status::Unsupported (run numpy instead) for an empty or
// bool column, a NaN in the column, a level outside [0, 1] or NaN (numpy raises), a NaN or
// infinite interpolated result (infinite values, or a difference that overflows: numpy warns),
// a zero threshold from a column holding both -0.0 and +0.0 (which
// of the two numpy's partition returns is not defined), integer thresholds at or beyond 2**53
// in magnitude.
Thresholds quantile_thresholds(const Span& column, const QuantileLevels& q,
                               Scratch* scratch = nullptr);

// numpy.digitize(values, thresholds, right=True) written as float64 into out: the number of
// thresholds strictly below each value, len(thresholds) for NaN. Status::Unsupported when the
// thresholds are not non-decreasing or hold a NaN (numpy's decreasing and error cases), or are
// integers not exact in float64; Status::LengthMismatch when out.size != values.size.
Status digitize_right(const Span& values, const Thresholds& thresholds, const OutColumn& out);

// The binning of one continuous column: thresholds from the training column, then its bins
// and the validation column's bins with the same thresholds. Nothing is written unless the
// result's status is Ok.
Thresholds bin_column(const Span& train, const Span& valid, const QuantileLevels& q,
                      const OutColumn& train_out, const OutColumn& valid_out,
                      Scratch* scratch = nullptr);

}  // namespace vorn::kernels
