// Per-segment kernels of the biased-segment identification: one boolean mask
// per distinct label, and the per-segment, per-feature statistics of the
// feature profiler.
#pragma once

#include <cstdint>
#include <vector>

#include "span.hpp"

namespace vorn::kernels {

// out[k][i] = (values[i] == levels[k]) for every row i, each out[k] a
// contiguous bool buffer of values.size bytes. `levels` must be the sorted
// distinct values of `values` (numpy.unique of it) in the same dtype: NaN
// equals nothing, -0.0 equals 0.0.
// Status::Unsupported: the dtypes differ (the caller compares with numpy).
// Blocks of rows go to at most `threads` threads (kernels/parallel.hpp).
Status label_masks(const Span& values, const Span& levels, const std::vector<std::uint8_t*>& out, int threads = 1);

// One column's statistics over a set of rows.
struct ColumnStats {
    std::int64_t count = 0;
    double mean = 0.0;  // numpy.mean of the rows (valid when count > 0)
    // What scipy.stats.entropy does with the rows (it divides 1.0 * values by
    // their numpy sum, applies entr and sums again):
    // entropy_finite: nothing in it can warn, overflow or raise: every value
    //   finite, the sum finite and non-zero, no share value/sum above 1e100;
    // entropy_neg_inf: some share is negative (a value of the sign opposite to
    //   the sum), so the entropy is exactly -inf;
    // entropy_positive: no negative share and at least two shares of at least
    //   1e-100, so the entropy is finite and above 1e-98 (dividing by it
    //   cannot warn). Computed for the all-rows statistics only.
    bool entropy_finite = false;
    bool entropy_neg_inf = false;
    bool entropy_positive = false;
    // every value is zero (0.0 or -0.0): entropy meets 0 / 0 however many there are
    bool zeros = false;
};

struct FeatureStats {
    Status status = Status::Ok;         // Unsupported: the caller computes this column with numpy
    ColumnStats all;                    // every row
    std::vector<ColumnStats> segments;  // per segment, in the order of the masks
};

// For every feature column and every segment (the rows where masks[k], a bool
// span as long as the columns, is true), the statistics numpy.mean and
// scipy.stats.entropy would see. Means equal numpy's bit for bit: float64
// columns summed as numpy_float_sum with `sum_block` (float64 columns are
// Unsupported when sum_block < 0), integer and bool columns by exact sums
// (Unsupported when a sum could round). float32 and other dtypes are Unsupported.
// Runs on up to `threads` threads (parallel.hpp); the results do not depend on
// their number.
std::vector<FeatureStats> profile_columns(const std::vector<Span>& columns, const std::vector<Span>& masks,
                                          std::int64_t sum_block, int threads);

// Number of true elements of a bool span.
std::int64_t count_true(const Span& mask);

// numpy's float64 sum of n values: its pairwise summation (blocks of 128
// values with eight accumulators) over the whole run when block == 0, or over
// consecutive blocks of `block` values added in turn (numpy before 2.3 buffers
// reductions that way), starting from 0.0.
double numpy_float_sum(const double* values, std::int64_t n, std::int64_t block);

}  // namespace vorn::kernels
