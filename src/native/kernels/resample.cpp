#include "resample.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vorn::kernels {
namespace {

constexpr std::int64_t kBlock = 4096;

template <class T>
void gather_items(const RowBlock& src, const std::int64_t* idx, std::int64_t n, char* dst) {
    const std::int64_t cols = src.cols, cs = src.col_stride;
    for (std::int64_t k = 0; k < n; ++k) {
        const char* row = src.data + idx[k] * src.row_stride;
        for (std::int64_t c = 0; c < cols; ++c) {
            std::memcpy(dst, row + c * cs, sizeof(T));
            dst += sizeof(T);
        }
    }
}

}  // namespace

GroupRows group_rows(const Span& label, const Span& protected_attr, const Scalar& pos,
                     const Scalar& neg, const Scalar& priv, const Scalar& unpriv) {
    GroupRows r;
    if (label.size != protected_attr.size) {
        // numpy broadcasts a single row and refuses other mismatches
        r.status = (label.size == 1 || protected_attr.size == 1) ? Status::Unsupported
                                                                  : Status::LengthMismatch;
        return r;
    }
    const std::int64_t rows = label.size;
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[4 * kBlock]);
    std::uint8_t* is_unpriv = buf.get();
    std::uint8_t* is_priv = is_unpriv + kBlock;
    std::uint8_t* is_pos = is_priv + kBlock;
    std::uint8_t* is_neg = is_pos + kBlock;
    for (std::int64_t start = 0; start < rows; start += kBlock) {
        const std::int64_t n = std::min(kBlock, rows - start);
        equal_mask(protected_attr, unpriv, start, n, is_unpriv);
        equal_mask(protected_attr, priv, start, n, is_priv);
        equal_mask(label, pos, start, n, is_pos);
        equal_mask(label, neg, start, n, is_neg);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t row = start + i;
            if (is_unpriv[i] & is_pos[i]) r.rows[kUnprivPos].push_back(row);
            if (is_priv[i] & is_pos[i]) r.rows[kPrivPos].push_back(row);
            if (is_unpriv[i] & is_neg[i]) r.rows[kUnprivNeg].push_back(row);
            if (is_priv[i] & is_neg[i]) r.rows[kPrivNeg].push_back(row);
        }
    }
    return r;
}

std::vector<std::int64_t> true_positions(const Span& mask) {
    std::vector<std::int64_t> out;
    const char* p = mask.data;
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < mask.size; ++i) count += p[i * mask.stride_bytes] != 0;
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < mask.size; ++i) {
        if (p[i * mask.stride_bytes] != 0) out.push_back(i);
    }
    return out;
}

void gather_rows(const RowBlock& src, const std::int64_t* idx, std::int64_t n, char* dst) {
    const std::int64_t row_bytes = src.cols * src.itemsize;
    if (src.cols == 1 || src.col_stride == src.itemsize) {
        // each row's items lie next to each other
        switch (row_bytes) {
        case 8:
            for (std::int64_t k = 0; k < n; ++k) std::memcpy(dst + k * 8, src.data + idx[k] * src.row_stride, 8);
            return;
        case 4:
            for (std::int64_t k = 0; k < n; ++k) std::memcpy(dst + k * 4, src.data + idx[k] * src.row_stride, 4);
            return;
        default:
            for (std::int64_t k = 0; k < n; ++k) {
                std::memcpy(dst + k * row_bytes, src.data + idx[k] * src.row_stride,
                            static_cast<std::size_t>(row_bytes));
            }
            return;
        }
    }
    switch (src.itemsize) {
    case 1: gather_items<std::uint8_t>(src, idx, n, dst); return;
    case 2: gather_items<std::uint16_t>(src, idx, n, dst); return;
    case 4: gather_items<std::uint32_t>(src, idx, n, dst); return;
    case 8: gather_items<std::uint64_t>(src, idx, n, dst); return;
    default: break;
    }
    for (std::int64_t k = 0; k < n; ++k) {
        const char* row = src.data + idx[k] * src.row_stride;
        for (std::int64_t c = 0; c < src.cols; ++c) {
            std::memcpy(dst, row + c * src.col_stride, static_cast<std::size_t>(src.itemsize));
            dst += src.itemsize;
        }
    }
}

}  // namespace vorn::kernels
