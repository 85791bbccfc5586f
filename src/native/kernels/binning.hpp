// Quantile thresholds and bin numbers, bit-for-bit equal to numpy 1.26's
// `numpy.quantile(c, q, axis=0)` (method "linear") and `numpy.digitize(v, thresholds, right=True)`.
#pragma once

#include <cstddef>
#include <cstdint>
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

// One continuous column of a binning: the training column, whose quantiles are the thresholds,
// the validation column binned with them, and where the bins of each go.
struct BinJob {
    Span train;
    Span valid;
    OutColumn train_out;
    OutColumn valid_out;
};

// For each job, in order: the thresholds numpy.quantile(train, q, axis=0) gives, and the bins
// numpy.digitize(train / valid, thresholds, right=True) gives (the number of thresholds
// strictly below each value, len(thresholds) for NaN), written as float64. Nothing of a job is
// written unless its status is Ok.
//
// Status::Unsupported (run numpy instead) for: an empty or bool training column, a NaN in it,
// a level outside [0, 1] or NaN (numpy raises), a NaN or infinite interpolated threshold
// (infinite values, or a difference that overflows: numpy warns), a zero threshold from a
// column holding both -0.0 and +0.0 (which of the two numpy's partition returns is not
// defined), integer thresholds at or beyond 2**53 in magnitude, thresholds that are not
// non-decreasing (numpy's decreasing and error cases), and a job whose row counts differ from
// the first supported job's. Status::LengthMismatch when an output's size differs from its
// column's.
//
// The bins are written block by block of rows, so the columns of one row-major matrix cost
// one pass over it rather than one per column. The work is spread over at most `threads`
// threads (kernels/parallel.hpp): each column's search on one of them, then blocks of rows'
// bins; the results do not depend on the number.
std::vector<Thresholds> bin_columns(const std::vector<BinJob>& jobs, const QuantileLevels& q, int threads = 1);

}  // namespace vorn::kernels
