// Row selection and gathering for the dataset loader, the segment fitting and the repair:
// which rows of a segment belong to each protected group and outcome, the rows a boolean
// mask selects, and copying rows out of strided arrays in a given order (numpy's `x[mask]`
// and `x[positions]`).
#pragma once

#include <cstdint>
#include <vector>

#include "counts.hpp"
#include "span.hpp"

namespace vorn::kernels {

// The four groups in their fixed order.
enum GroupIndex : int { kUnprivPos = 0, kPrivPos = 1, kUnprivNeg = 2, kPrivNeg = 3 };

// rows[g]: ascending positions where (protected == GROUP) & (label == OUTCOME), with the
// `==` of counts.hpp. Groups are computed independently, so equal group (or outcome)
// values put a row in two groups, as the numpy masks do.
struct GroupRows {
    Status status = Status::Ok;  // LengthMismatch/Unsupported: run the numpy code instead
    std::vector<std::int64_t> rows[4];
};

GroupRows group_rows(const Span& label, const Span& protected_attr, const Scalar& pos, const Scalar& neg,
                     const Scalar& priv, const Scalar& unpriv);

// Ascending positions of the true entries of a bool span.
std::vector<std::int64_t> true_positions(const Span& mask);

// Rows of a strided array: row r starts at data + r * row_stride and holds `cols` items of
// `itemsize` bytes, item c at + c * col_stride. Items are copied as bytes, so any dtype
// without object references qualifies.
struct RowBlock {
    const char* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t row_stride = 0;
    std::int64_t cols = 1;
    std::int64_t col_stride = 0;
    std::int64_t itemsize = 0;
};

// Copies rows idx[0..n) of src, in that order, into the C-contiguous dst
// (n * cols * itemsize bytes). Every position must lie in [0, src.rows).
void gather_rows(const RowBlock& src, const std::int64_t* idx, std::int64_t n, char* dst);

// gather_rows on at most `threads` threads (kernels/parallel.hpp), a block of
// rows per task: the same bytes. The reads jump around the source, so a large
// gather waits on memory and gains from more threads.
void gather_rows(const RowBlock& src, const std::int64_t* idx, std::int64_t n, char* dst, int threads);

// The cells of rows idx[0..n) and columns cols[0..ncols) of src, row by row,
// into the C-contiguous dst (n * ncols * itemsize bytes): numpy's
// x[idx][:, cols]. Every position and column must be in range.
void gather_cells(const RowBlock& src, const std::int64_t* idx, std::int64_t n, const std::int64_t* cols,
                  std::int64_t ncols, char* dst);

// The cells of rows idx[0..n) of the columns cols[0..ncols) (int64 or float64
// spans, each at least as long as the largest position), row by row, into the
// C-contiguous dst of `to` (int64 or float64; an int64 column is converted as
// numpy converts it to float64). Status Unsupported, nothing written, for
// other element types.
Status gather_column_cells(const Span* cols, std::int64_t ncols, const std::int64_t* idx, std::int64_t n, DType to,
                           char* dst);

}  // namespace vorn::kernels
