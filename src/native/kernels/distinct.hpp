// Counting distinct values of a numeric column, stopping early.
#pragma once

#include <cstdint>

#include "span.hpp"

namespace vorn::kernels {

// Number of distinct values of a signed-integer or float column, counted only
// up to `limit`: the result is min(distinct, limit). Floats count the way
// pandas' and numpy's unique do: every NaN is one value, and -0.0 is 0.0.
// -1 for other element types (the caller counts with numpy).
std::int64_t count_distinct_upto(const Span& column, std::int64_t limit);

}  // namespace vorn::kernels
