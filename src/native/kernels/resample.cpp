/*
 * Turns masks into ascending row positions and copies the rows at given positions into a row-major
 * destination. group_rows and true_positions work in two passes: one counts, and one writes every
 * position without a branch into a vector sized from that count. The gather functions pick a copy
 * loop from the source layout and item size. The threaded gather_rows splits the rows into blocks
 * that write disjoint slices of the destination.
 */
#include "resample.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "parallel.hpp"

namespace vorn::kernels {
namespace {

// Rows per mask pass in group_rows, so its four masks take 4 * kBlock bytes however many rows
// there are.
constexpr std::int64_t kBlock = 4096;

// Rows whose items are spread out (column-major and other layouts): a block of
// rows at a time, column by column, so that reads stay within one column and
// writes within a block of the destination that stays in cache.
template <class T>
void gather_items(const RowBlock& src, const std::int64_t* idx, std::int64_t n, char* dst) {
    constexpr std::int64_t kRows = 256;
    const std::int64_t cols = src.cols, cs = src.col_stride, rs = src.row_stride;
    const auto width = static_cast<std::int64_t>(sizeof(T));
    for (std::int64_t start = 0; start < n; start += kRows) {
        const std::int64_t end = std::min(n, start + kRows);
        for (std::int64_t c = 0; c < cols; ++c) {
            const char* column = src.data + c * cs;
            // The destination is row-major with `cols` items per row. With cols 3 and 8-byte
            // items, row k of column c lands at byte (k * 3 + c) * 8, so each next row of a column
            // is cols * width bytes further on.
            char* out = dst + (start * cols + c) * width;
            for (std::int64_t k = start; k < end; ++k, out += cols * width) {
                std::memcpy(out, column + idx[k] * rs, sizeof(T));
            }
        }
    }
}

// Cells of the chosen columns, a block of rows at a time and column by
// column, as gather_items.
template <class T>
void gather_cells_of(const RowBlock& src, const std::int64_t* idx, std::int64_t n, const std::int64_t* cols,
                     std::int64_t ncols, char* dst) {
    constexpr std::int64_t kRows = 256;
    const auto width = static_cast<std::int64_t>(sizeof(T));
    for (std::int64_t start = 0; start < n; start += kRows) {
        const std::int64_t end = std::min(n, start + kRows);
        for (std::int64_t c = 0; c < ncols; ++c) {
            const char* column = src.data + cols[c] * src.col_stride;
            char* out = dst + (start * ncols + c) * width;
            for (std::int64_t k = start; k < end; ++k, out += ncols * width) {
                std::memcpy(out, column + idx[k] * src.row_stride, sizeof(T));
            }
        }
    }
}

// A row of whole 8-byte words is copied inline (a library call per short row
// costs more than the copy).
inline void copy_row(char* dst, const char* src, std::size_t bytes) {
    // Rows of other sizes, and rows longer than 256 bytes, go to a single memcpy.
    if (bytes % 8 == 0 && bytes <= 256) {
        for (std::size_t b = 0; b < bytes; b += 8) std::memcpy(dst + b, src + b, 8);
    } else {
        std::memcpy(dst, src, bytes);
    }
}

}  // namespace

GroupRows group_rows(const Span& label, const Span& protected_attr, const Scalar& pos, const Scalar& neg,
                     const Scalar& priv, const Scalar& unpriv) {
    GroupRows r;
    if (label.size != protected_attr.size) {
        // numpy broadcasts a single row and refuses other mismatches
        r.status = (label.size == 1 || protected_attr.size == 1) ? Status::Unsupported : Status::LengthMismatch;
        return r;
    }
    const std::int64_t rows = label.size;
    // The masks are recomputed in the second pass rather than kept, so this one buffer serves any
    // number of rows.
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[4 * kBlock]);
    std::uint8_t* is_unpriv = buf.get();
    std::uint8_t* is_priv = is_unpriv + kBlock;
    std::uint8_t* is_pos = is_priv + kBlock;
    std::uint8_t* is_neg = is_pos + kBlock;
    auto masks = [&](std::int64_t start, std::int64_t n) {
        equal_mask(protected_attr, unpriv, start, n, is_unpriv);
        equal_mask(protected_attr, priv, start, n, is_priv);
        equal_mask(label, pos, start, n, is_pos);
        equal_mask(label, neg, start, n, is_neg);
    };
    // first the sizes, then every position written without a branch
    std::int64_t counts[4] = {0, 0, 0, 0};
    for (std::int64_t start = 0; start < rows; start += kBlock) {
        const std::int64_t n = std::min(kBlock, rows - start);
        masks(start, n);
        for (std::int64_t i = 0; i < n; ++i) {
            // The masks are 0/1 bytes, so the AND adds one exactly for members. The masks are
            // built independently, so a row can be counted in two groups when PRIV equals UNPRIV
            // or POS equals NEG.
            counts[kUnprivPos] += is_unpriv[i] & is_pos[i];
            counts[kPrivPos] += is_priv[i] & is_pos[i];
            counts[kUnprivNeg] += is_unpriv[i] & is_neg[i];
            counts[kPrivNeg] += is_priv[i] & is_neg[i];
        }
    }
    std::int64_t* out[4];
    std::int64_t at[4] = {0, 0, 0, 0};
    for (int g = 0; g < 4; ++g) {
        r.rows[g].resize(static_cast<std::size_t>(counts[g]) + 1);  // one spare slot for the last write
        out[g] = r.rows[g].data();
    }
    for (std::int64_t start = 0; start < rows; start += kBlock) {
        const std::int64_t n = std::min(kBlock, rows - start);
        masks(start, n);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t row = start + i;
            // Every row is written at each group's current slot, and the slot moves on only for
            // members. Take a group with 2 members: its vector holds 3 slots. After the second
            // member `at` is 2, and later rows overwrite the spare index 2, which the final resize
            // drops.
            out[kUnprivPos][at[kUnprivPos]] = row;
            at[kUnprivPos] += is_unpriv[i] & is_pos[i];
            out[kPrivPos][at[kPrivPos]] = row;
            at[kPrivPos] += is_priv[i] & is_pos[i];
            out[kUnprivNeg][at[kUnprivNeg]] = row;
            at[kUnprivNeg] += is_unpriv[i] & is_neg[i];
            out[kPrivNeg][at[kPrivNeg]] = row;
            at[kPrivNeg] += is_priv[i] & is_neg[i];
        }
    }
    for (int g = 0; g < 4; ++g) r.rows[g].resize(static_cast<std::size_t>(counts[g]));
    return r;
}

namespace {

template <std::int64_t kStride>
std::vector<std::int64_t> true_positions_of(const char* p, std::int64_t size, std::int64_t stride) {
    if constexpr (kStride != 0) stride = kStride;  // a fixed stride lets the loops vectorise
    std::int64_t count = 0;
    // Any nonzero byte counts as true.
    for (std::int64_t i = 0; i < size; ++i) count += p[i * stride] != 0;
    std::vector<std::int64_t> out(static_cast<std::size_t>(count) + 1);  // one spare slot for the last write
    std::int64_t* o = out.data();
    std::int64_t at = 0;
    for (std::int64_t i = 0; i < size; ++i) {
        o[at] = i;
        at += p[i * stride] != 0;
    }
    out.resize(static_cast<std::size_t>(count));
    return out;
}

}  // namespace

std::vector<std::int64_t> true_positions(const Span& mask) {
    // A contiguous byte mask takes the fixed-stride copy; any other stride takes the
    // runtime-stride one.
    if (mask.stride_bytes == 1) return true_positions_of<1>(mask.data, mask.size, 1);
    return true_positions_of<0>(mask.data, mask.size, mask.stride_bytes);
}

void gather_rows(const RowBlock& src, const std::int64_t* idx, std::int64_t n, char* dst) {
    const std::int64_t row_bytes = src.cols * src.itemsize;
    // A row's items lie contiguously when there is one column or the column stride equals the item
    // size. The whole row of cols * itemsize bytes is then one copy.
    if (src.cols == 1 || src.col_stride == src.itemsize) {
        // each row's items lie next to each other; rows a few positions ahead are
        // fetched early, since the positions jump around the source
        constexpr std::int64_t kAhead = 48;
        const auto bytes = static_cast<std::size_t>(row_bytes);
        for (std::int64_t k = 0; k < n; ++k) {
#if defined(__GNUC__)
            if (k + kAhead < n) {
                const char* next = src.data + idx[k + kAhead] * src.row_stride;
                __builtin_prefetch(next);
                __builtin_prefetch(next + row_bytes - 1);  // a row may reach into the next line
            }
#endif
            copy_row(dst + k * row_bytes, src.data + idx[k] * src.row_stride, bytes);
        }
        return;
    }
    // Other layouts go column by column for item sizes of 1, 2, 4 or 8 bytes. Any other size falls
    // through to the item-by-item loop below, which fills dst in the same row-major order.
    switch (src.itemsize) {
        case 1:
            gather_items<std::uint8_t>(src, idx, n, dst);
            return;
        case 2:
            gather_items<std::uint16_t>(src, idx, n, dst);
            return;
        case 4:
            gather_items<std::uint32_t>(src, idx, n, dst);
            return;
        case 8:
            gather_items<std::uint64_t>(src, idx, n, dst);
            return;
        default:
            break;
    }
    for (std::int64_t k = 0; k < n; ++k) {
        const char* row = src.data + idx[k] * src.row_stride;
        for (std::int64_t c = 0; c < src.cols; ++c) {
            std::memcpy(dst, row + c * src.col_stride, static_cast<std::size_t>(src.itemsize));
            dst += src.itemsize;
        }
    }
}

void gather_rows(const RowBlock& src, const std::int64_t* idx, std::int64_t n, char* dst, int threads) {
    const std::int64_t row_bytes = src.cols * src.itemsize;
    // `threads` is only the limit: parallel_blocks uses fewer threads, or none, for small n. Each
    // block copies the positions idx[first, end) into its own rows of dst, starting at byte first
    // * row_bytes, so no two blocks write the same bytes.
    parallel_blocks(n, src.cols, threads, [&](std::int64_t first, std::int64_t end) {
        gather_rows(src, idx + first, end - first, dst + first * row_bytes);
    });
}

void gather_cells(const RowBlock& src, const std::int64_t* idx, std::int64_t n, const std::int64_t* cols,
                  std::int64_t ncols, char* dst) {
    // Item c of each destination row comes from source column cols[c]. Any order of those column
    // indices is taken as given.
    switch (src.itemsize) {
        case 1:
            return gather_cells_of<std::uint8_t>(src, idx, n, cols, ncols, dst);
        case 2:
            return gather_cells_of<std::uint16_t>(src, idx, n, cols, ncols, dst);
        case 4:
            return gather_cells_of<std::uint32_t>(src, idx, n, cols, ncols, dst);
        case 8:
            return gather_cells_of<std::uint64_t>(src, idx, n, cols, ncols, dst);
        default:
            break;
    }
    const auto item = static_cast<std::size_t>(src.itemsize);
    for (std::int64_t k = 0; k < n; ++k) {
        const char* row = src.data + idx[k] * src.row_stride;
        for (std::int64_t c = 0; c < ncols; ++c, dst += src.itemsize)
            std::memcpy(dst, row + cols[c] * src.col_stride, item);
    }
}

Status gather_column_cells(const Span* cols, std::int64_t ncols, const std::int64_t* idx, std::int64_t n, DType to,
                           char* dst) {
    // Every column is checked before anything is written, so an Unsupported result leaves dst
    // untouched. Each output cell is 8 bytes.
    if (to != DType::I64 && to != DType::F64) return Status::Unsupported;
    for (std::int64_t c = 0; c < ncols; ++c) {
        const DType from = cols[c].dtype;
        // Float64 output accepts int64 and float64 columns, while int64 output accepts only int64
        // columns. No float is ever cast to an integer.
        if ((from != DType::I64 && from != DType::F64) || (to == DType::I64 && from != DType::I64))
            return Status::Unsupported;
    }
    constexpr std::int64_t kRows = 256;
    for (std::int64_t start = 0; start < n; start += kRows) {
        const std::int64_t end = std::min(n, start + kRows);
        for (std::int64_t c = 0; c < ncols; ++c) {
            const Span& col = cols[c];
            char* out = dst + (start * ncols + c) * 8;
            for (std::int64_t k = start; k < end; ++k, out += ncols * 8) {
                const char* at = col.data + idx[k] * col.stride_bytes;
                // Matching dtypes copy bits. The only other case the checks let through is int64
                // into float64, which rounds past 2**53: 2**53 + 1 becomes 2**53.
                if (col.dtype == to) {
                    std::memcpy(out, at, 8);
                } else {
                    std::int64_t v;
                    std::memcpy(&v, at, 8);
                    const double d = static_cast<double>(v);
                    std::memcpy(out, &d, 8);
                }
            }
        }
    }
    return Status::Ok;
}

}  // namespace vorn::kernels
