// Counting distinct values of a numeric column, stopping early.
#pragma once

#include <cstdint>

namespace vorn::kernels {

enum class NumKind { Signed, Float };

// Number of distinct values among n elements (element i at base + i * stride,
// each `itemsize` bytes of kind `kind`), counted only up to `limit`: the
// result is min(distinct, limit). Floats count the way pandas' and numpy's
// unique do: every NaN is one value, and -0.0 is 0.0.
int64_t count_distinct_upto(const char* base, int64_t n, int64_t stride, NumKind kind, int itemsize,
                            int64_t limit);

}  // namespace vorn::kernels
