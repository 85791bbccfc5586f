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

// Running statistics of one column over one set of rows.
struct Running {
    bool finite = true;
    double max_abs = 0.0;
    std::int64_t negatives = 0, positives = 0;
    double sum = 0.0;      // integer columns: plain sum (exact while sum_abs < 2**53)
    double sum_abs = 0.0;  // integer columns
};

// The statistics of every used column over the rows rows[0..m) (0..m when
// `rows` is null), streaming: numpy's pairwise tree is walked from the top and
// every node of at most kChunk values is gathered, for all columns at once, into
// a small buffer and summed there, so each row's bytes are read from memory once.
class Profiler {
public:
    static constexpr std::int64_t kChunk = 8192;

    Profiler(const std::vector<Span>& columns, const std::vector<char>& use, std::int64_t sum_block)
        : cols_(columns), use_(use), block_(sum_block), chunk_(columns.size() * kChunk) {}

    // false for a column whose integer sum float64 could round
    void measure(const std::int64_t* rows, std::int64_t m, bool want_positive, std::vector<ColumnStats*> out,
                 std::vector<char>& ok) {
        rows_ = rows;
        run_.assign(cols_.size(), Running{});
        std::vector<double> sums(cols_.size(), 0.0), part(cols_.size());
        if (m > 0) {
            if (block_ <= 0) {
                node(0, m, sums);
                for (double& v : sums) v = 0.0 + v;
            } else {
                for (std::int64_t lo = 0; lo < m; lo += block_) {
                    node(lo, std::min(block_, m - lo), part);
                    for (size_t c = 0; c < cols_.size(); ++c) sums[c] += part[c];
                }
            }
        }
        for (size_t c = 0; c < cols_.size(); ++c) {
            if (!use_[c]) continue;
            ColumnStats& st = *out[c];
            const Running& r = run_[c];
            st.count = m;
            if (m == 0) continue;
            double sum = sums[c];
            if (integral(c)) {
                if (!(r.sum_abs < 9007199254740992.0)) {
                    ok[c] = 0;
                    continue;
                }
                sum = r.sum;
            }
            st.mean = sum / static_cast<double>(m);
            double abs_sum = std::fabs(sum);
            st.entropy_finite = r.finite && std::isfinite(sum) && sum != 0.0 && r.max_abs <= 1e100 * abs_sum;
            st.entropy_neg_inf = st.entropy_finite && (sum > 0.0 ? r.negatives > 0 : r.positives > 0);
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

    double value(size_t c, std::int64_t k) const {
        std::int64_t r = rows_ ? rows_[k] : k;
        return dispatch(cols_[c].dtype, [&](auto tag) {
            using T = decltype(tag);
            return static_cast<double>(load<T>(cols_[c].data + r * cols_[c].stride_bytes));
        });
    }

    // sums[c] = numpy's pairwise sum of the n values from position lo
    void node(std::int64_t lo, std::int64_t n, std::vector<double>& sums) {
        if (n > kChunk) {
            std::int64_t n2 = n / 2;
            n2 -= n2 % 8;
            std::vector<double> right(cols_.size());
            node(lo, n2, sums);
            node(lo + n2, n - n2, right);
            for (size_t c = 0; c < cols_.size(); ++c) sums[c] += right[c];
            return;
        }
        for (size_t c = 0; c < cols_.size(); ++c) {
            if (!use_[c]) continue;
            const Span& col = cols_[c];
            double* buf = chunk_.data() + c * kChunk;
            Running& r = run_[c];
            dispatch(col.dtype, [&](auto tag) {
                using T = decltype(tag);
                for (std::int64_t k = 0; k < n; ++k) {
                    std::int64_t row = rows_ ? rows_[lo + k] : lo + k;
                    buf[k] = static_cast<double>(load<T>(col.data + row * col.stride_bytes));
                }
            });
            bool finite = true;
            double max_abs = r.max_abs;
            std::int64_t neg = 0, pos = 0;
            for (std::int64_t k = 0; k < n; ++k) {
                double d = buf[k];
                finite &= std::isfinite(d);
                max_abs = std::max(max_abs, std::fabs(d));
                neg += d < 0.0;
                pos += d > 0.0;
            }
            r.finite &= finite;
            r.max_abs = max_abs;
            r.negatives += neg;
            r.positives += pos;
            if (integral(c)) {
                for (std::int64_t k = 0; k < n; ++k) {
                    r.sum += buf[k];
                    r.sum_abs += std::fabs(buf[k]);
                }
                sums[c] = 0.0;
            } else {
                sums[c] = pairwise([buf](std::int64_t k) { return buf[k]; }, 0, n);
            }
        }
    }

    const std::vector<Span>& cols_;
    const std::vector<char>& use_;
    std::int64_t block_;
    std::vector<double> chunk_;
    const std::int64_t* rows_ = nullptr;
    std::vector<Running> run_;
};

}  // namespace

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

std::vector<FeatureStats> profile_columns(const std::vector<Span>& columns,
                                          const std::vector<std::vector<std::int64_t>>& segment_rows,
                                          std::int64_t sum_block) {
    std::vector<FeatureStats> result(columns.size());
    std::vector<char> use(columns.size(), 1);
    for (size_t c = 0; c < columns.size(); ++c) {
        result[c].segments.resize(segment_rows.size());
        if (columns[c].dtype == DType::F32 || (columns[c].dtype == DType::F64 && sum_block < 0) ||
            columns[c].size != columns[0].size) {
            result[c].status = Status::Unsupported;
            use[c] = 0;
        }
    }
    if (columns.empty()) return result;
    Profiler profiler(columns, use, sum_block);
    std::vector<char> ok(columns.size(), 1);
    std::vector<ColumnStats*> out(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) out[c] = &result[c].all;
    profiler.measure(nullptr, columns[0].size, true, out, ok);
    for (size_t s = 0; s < segment_rows.size(); ++s) {
        for (size_t c = 0; c < columns.size(); ++c) out[c] = &result[c].segments[s];
        profiler.measure(segment_rows[s].data(), static_cast<std::int64_t>(segment_rows[s].size()), false, out, ok);
    }
    for (size_t c = 0; c < columns.size(); ++c)
        if (!ok[c]) result[c].status = Status::Unsupported;
    return result;
}

}  // namespace vorn::kernels
