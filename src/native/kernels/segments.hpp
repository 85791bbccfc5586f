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
Status label_masks(const Span& values, const Span& levels, const std::vector<std::uint8_t*>& out);

// One column's statistics over a set of rows.
struct ColumnStats {
    std::int64_t count = 0;
    double mean = 0.0;  // numpy.mean of the rows (valid when count > 0)
    // scipy.stats.entropy of the rows can neither warn nor raise, and its
    // value is finite and non-negative: every value finite and >= 0 and the
    // sum > 0.
    bool entropy_plain = false;
    // ... and the entropy is also > 0, so dividing by it cannot warn: at least
    // two values of share >= 1e-300 of the sum.
    bool entropy_positive = false;
};

struct FeatureStats {
    Status status = Status::Ok;  // Unsupported: the caller computes this column with numpy
    ColumnStats all;                   // every row
    std::vector<ColumnStats> segments;  // per segment, in the order of the masks
};

// For every feature column and every segment (rows given by the row positions
// in `segment_rows[k]`, ascending), the statistics numpy.mean and
// scipy.stats.entropy would see. Means equal numpy's bit for bit: float64
// columns by numpy's pairwise summation over the rows in order, integer and
// bool columns by exact sums (Status::Unsupported when a sum could round).
// float32 and other dtypes are Unsupported.
std::vector<FeatureStats> profile_columns(const std::vector<Span>& columns,
                                          const std::vector<std::vector<std::int64_t>>& segment_rows);

// numpy's pairwise float64 sum of n values at base, base + stride, ...
double pairwise_sum(const char* base, std::int64_t n, std::int64_t stride);

}  // namespace vorn::kernels
