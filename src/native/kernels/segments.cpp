#include "segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorn::kernels {
namespace {

using detail::dispatch;
using detail::load;

// numpy's pairwise summation (loops_utils.h): blocks of at most 128 values
// summed with eight accumulators, halves split at multiples of 8.
template <class Get>
double pairwise(Get get, std::int64_t lo, std::int64_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::int64_t i = 0; i < n; ++i) res += get(lo + i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = get(lo + j);
        std::int64_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += get(lo + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += get(lo + i);
        return res;
    }
    std::int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(get, lo, n2) + pairwise(get, lo + n2, n - n2);
}

double blocked_sum(const double* v, std::int64_t n, std::int64_t block) {
    auto get = [v](std::int64_t k) { return v[k]; };
    if (block <= 0) return 0.0 + pairwise(get, 0, n);
    double acc = 0.0;
    for (std::int64_t lo = 0; lo < n; lo += block) acc += pairwise(get, lo, std::min(block, n - lo));
    return acc;
}

constexpr std::int64_t kChunk = 512;

// numpy's pairwise tree over a run of n values, cut at nodes of at most kChunk
// values: the sizes of those nodes in order. Each is summed on its own (its
// subtree is numpy's pairwise sum of its values) and recombined by `combine`.
void leaves_of(std::int64_t n, std::vector<std::int32_t>& out) {
    if (n <= kChunk) {
        out.push_back(static_cast<std::int32_t>(n));
        return;
    }
    std::int64_t n2 = n / 2;
    n2 -= n2 % 8;
    leaves_of(n2, out);
    leaves_of(n - n2, out);
}

double combine(std::int64_t n, const double*& leaf) {
    if (n <= kChunk) return *leaf++;
    std::int64_t n2 = n / 2;
    n2 -= n2 % 8;
    double left = combine(n2, leaf);
    return left + combine(n - n2, leaf);
}

// The leaves of m values summed as numpy does: one tree (block <= 0) or one
// tree per block of `block` values, added in turn.
void plan(std::int64_t m, std::int64_t block, std::vector<std::int32_t>& out) {
    if (block <= 0) {
        if (m > 0) leaves_of(m, out);
        return;
    }
    for (std::int64_t lo = 0; lo < m; lo += block) leaves_of(std::min(block, m - lo), out);
}

double total(std::int64_t m, std::int64_t block, const std::vector<double>& leaf_sums) {
    const double* leaf = leaf_sums.data();
    if (block <= 0) return m > 0 ? 0.0 + combine(m, leaf) : 0.0;
    double acc = 0.0;
    for (std::int64_t lo = 0; lo < m; lo += block) acc += combine(std::min(block, m - lo), leaf);
    return acc;
}

// Running statistics of one column over one set of rows.
struct Running {
    bool finite = true;     // every pairwise leaf sum finite: no NaN, no infinity, no overflow
    double positive = 0.0;  // sum of the positive values
    double negative = 0.0;  // sum of the negative values
    std::vector<double> leaf_sums;
};

// One set of rows (all rows, or one segment) on its way through the row pass:
// its values are appended column by column into a chunk and reduced whenever
// the chunk holds the next leaf of the set's pairwise tree.
struct RowSet {
    std::vector<std::int32_t> leaves;
    size_t next_leaf = 0;
    std::int64_t fill = 0, count = 0;
    std::vector<double> chunk;  // row k of the chunk at k * columns: appends write one run
    std::vector<Running> run;
};

class Profiler {
public:
    Profiler(const std::vector<Span>& columns, const std::vector<char>& use, std::int64_t sum_block)
        : cols_(columns), use_(use), block_(sum_block) {}

    // Every set in one pass over the rows: each row's bytes are read once.
    std::vector<RowSet> run(const std::vector<Span>& masks) {
        const std::int64_t n = cols_.empty() ? 0 : cols_[0].size;
        std::vector<RowSet> sets(masks.size() + 1);
        for (size_t s = 0; s < sets.size(); ++s) {
            std::int64_t m = s > 0 ? count_true(masks[s - 1]) : n;
            sets[s].count = m;
            plan(m, block_, sets[s].leaves);
            sets[s].chunk.assign(cols_.size() * kChunk, 0.0);
            sets[s].run.assign(cols_.size(), Running{});
        }
        const size_t width = cols_.size();
        bool all_f64 = true;
        for (size_t c = 0; c < width; ++c) all_f64 &= !use_[c] || cols_[c].dtype == DType::F64;
        // rows are read a block at a time, column by column, then handed out row by row
        constexpr std::int64_t kRows = 256;
        std::vector<double> rows(static_cast<size_t>(kRows) * width, 0.0);
        std::vector<std::int64_t> picked(static_cast<size_t>(kRows));
        for (std::int64_t lo = 0; lo < n; lo += kRows) {
            const std::int64_t hi = std::min(n, lo + kRows);
            for (size_t c = 0; c < width; ++c) {
                if (!use_[c]) continue;
                const Span& col = cols_[c];
                double* out = rows.data() + c;
                if (all_f64) {
                    for (std::int64_t i = lo; i < hi; ++i)
                        out[(i - lo) * width] = load<double>(col.data + i * col.stride_bytes);
                    continue;
                }
                dispatch(col.dtype, [&](auto tag) {
                    using T = decltype(tag);
                    for (std::int64_t i = lo; i < hi; ++i)
                        out[(i - lo) * width] = static_cast<double>(load<T>(col.data + i * col.stride_bytes));
                });
            }
            for (std::int64_t i = lo; i < hi; ++i) append(sets[0], rows.data() + (i - lo) * width);
            for (size_t s = 1; s < sets.size(); ++s) {
                // the block's rows of this segment, gathered without branches
                const Span& mk = masks[s - 1];
                std::int64_t j = 0;
                for (std::int64_t i = lo; i < hi; ++i) {
                    picked[j] = i - lo;
                    j += mk.data[i * mk.stride_bytes] != 0;
                }
                for (std::int64_t t = 0; t < j; ++t) append(sets[s], rows.data() + picked[t] * width);
            }
        }
        return sets;
    }

    // The statistics of one set; false for a column whose integer sum float64 could round.
    void finish(const RowSet& set, bool want_positive, const std::vector<ColumnStats*>& out,
                std::vector<char>& ok) const {
        std::int64_t m = set.count;
        for (size_t c = 0; c < cols_.size(); ++c) {
            if (!use_[c]) continue;
            ColumnStats& st = *out[c];
            const Running& r = set.run[c];
            st.count = m;
            if (m == 0) continue;
            double sum = total(m, block_, r.leaf_sums);
            double sum_abs = r.positive - r.negative;
            if (integral(c)) {
                // exact in any order while the absolute values add up to less than 2**53
                if (!(sum_abs < 9007199254740992.0)) {
                    ok[c] = 0;
                    continue;
                }
                sum = r.positive + r.negative;
            }
            st.mean = sum / static_cast<double>(m);
            double abs_sum = std::fabs(sum);
            // the sum of |values| bounds the largest one: a share value/sum stays below 1e100
            st.entropy_finite = r.finite && std::isfinite(sum) && sum != 0.0 && sum_abs <= 1e100 * abs_sum;
            st.entropy_neg_inf = st.entropy_finite && (sum > 0.0 ? r.negative < 0.0 : r.positive > 0.0);
            st.entropy_positive = false;
            if (st.entropy_finite && !st.entropy_neg_inf && want_positive) {
                int shares = 0;
                for (std::int64_t k = 0; k < m && shares < 2; ++k)
                    if (std::fabs(value(c, k)) >= 1e-100 * abs_sum) ++shares;
                st.entropy_positive = shares >= 2;
            }
        }
    }

private:
    bool integral(size_t c) const { return cols_[c].dtype != DType::F64; }

    double value(size_t c, std::int64_t row) const {
        return dispatch(cols_[c].dtype, [&](auto tag) {
            using T = decltype(tag);
            return static_cast<double>(load<T>(cols_[c].data + row * cols_[c].stride_bytes));
        });
    }

    void append(RowSet& set, const double* row) {
        double* out = set.chunk.data() + set.fill * cols_.size();
        for (size_t c = 0; c < cols_.size(); ++c) out[c] = row[c];
        if (++set.fill == set.leaves[set.next_leaf]) flush(set);
    }

    void flush(RowSet& set) {
        const std::int64_t n = set.fill;
        const size_t width = cols_.size();
        double* buf = column_.data();
        for (size_t c = 0; c < width; ++c) {
            if (!use_[c]) continue;
            for (std::int64_t k = 0; k < n; ++k) buf[k] = set.chunk[k * width + c];
            Running& r = set.run[c];
            double pos[4] = {0, 0, 0, 0}, neg[4] = {0, 0, 0, 0};
            std::int64_t k = 0;
            for (; k + 4 <= n; k += 4)
                for (int j = 0; j < 4; ++j) {
                    pos[j] += std::max(buf[k + j], 0.0);
                    neg[j] += std::min(buf[k + j], 0.0);
                }
            for (; k < n; ++k) {
                pos[0] += std::max(buf[k], 0.0);
                neg[0] += std::min(buf[k], 0.0);
            }
            r.positive += (pos[0] + pos[1]) + (pos[2] + pos[3]);
            r.negative += (neg[0] + neg[1]) + (neg[2] + neg[3]);
            double leaf = pairwise([buf](std::int64_t i) { return buf[i]; }, 0, n);
            r.finite &= std::isfinite(leaf);
            r.leaf_sums.push_back(leaf);
        }
        set.fill = 0;
        ++set.next_leaf;
    }

    const std::vector<Span>& cols_;
    const std::vector<char>& use_;
    std::int64_t block_;
    std::vector<double> column_ = std::vector<double>(kChunk);
};

}  // namespace

std::int64_t count_true(const Span& mask) {
    std::int64_t m = 0;
    for (std::int64_t i = 0; i < mask.size; ++i) m += mask.data[i * mask.stride_bytes] != 0;
    return m;
}

double numpy_float_sum(const double* values, std::int64_t n, std::int64_t block) {
    return blocked_sum(values, n, block);
}

Status label_masks(const Span& values, const Span& levels, const std::vector<std::uint8_t*>& out) {
    if (values.dtype != levels.dtype || static_cast<std::int64_t>(out.size()) != levels.size)
        return Status::Unsupported;
    for (auto* o : out) std::memset(o, 0, static_cast<size_t>(values.size));
    return dispatch(values.dtype, [&](auto tag) -> Status {
        using T = decltype(tag);
        std::vector<T> lv(static_cast<size_t>(levels.size));
        for (std::int64_t k = 0; k < levels.size; ++k) lv[k] = load<T>(levels.data + k * levels.stride_bytes);
        // numpy.unique sorts NaN last; NaN is no row's level
        std::int64_t n_levels = levels.size;
        if constexpr (std::is_floating_point_v<T>)
            while (n_levels > 0 && std::isnan(lv[n_levels - 1])) --n_levels;
        for (std::int64_t i = 0; i < values.size; ++i) {
            T v = load<T>(values.data + i * values.stride_bytes);
            if constexpr (std::is_floating_point_v<T>)
                if (std::isnan(v)) continue;
            auto it = std::lower_bound(lv.begin(), lv.begin() + n_levels, v);
            if (it != lv.begin() + n_levels && !(v < *it)) out[it - lv.begin()][i] = 1;
        }
        return Status::Ok;
    });
}

std::vector<FeatureStats> profile_columns(const std::vector<Span>& columns, const std::vector<Span>& masks,
                                          std::int64_t sum_block) {
    std::vector<FeatureStats> result(columns.size());
    std::vector<char> use(columns.size(), 1);
    for (size_t c = 0; c < columns.size(); ++c) {
        result[c].segments.resize(masks.size());
        if (columns[c].dtype == DType::F32 || (columns[c].dtype == DType::F64 && sum_block < 0) ||
            columns[c].size != columns[0].size) {
            result[c].status = Status::Unsupported;
            use[c] = 0;
        }
    }
    if (columns.empty()) return result;
    Profiler profiler(columns, use, sum_block);
    std::vector<RowSet> sets = profiler.run(masks);
    std::vector<char> ok(columns.size(), 1);
    std::vector<ColumnStats*> out(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) out[c] = &result[c].all;
    profiler.finish(sets[0], true, out, ok);
    for (size_t s = 0; s < masks.size(); ++s) {
        for (size_t c = 0; c < columns.size(); ++c) out[c] = &result[c].segments[s];
        profiler.finish(sets[s + 1], false, out, ok);
    }
    for (size_t c = 0; c < columns.size(); ++c)
        if (!ok[c]) result[c].status = Status::Unsupported;
    return result;
}

}  // namespace vorn::kernels
