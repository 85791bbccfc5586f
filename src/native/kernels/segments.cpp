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

// Entropy flags from the values as float64 (scipy multiplies by 1.0 first).
template <class Get>
void entropy_flags(ColumnStats& st, Get get, std::int64_t n, double sum) {
    st.entropy_plain = false;
    st.entropy_positive = false;
    bool ok = n > 0;
    for (std::int64_t i = 0; ok && i < n; ++i) {
        double d = get(i);
        if (!(d >= 0.0) || std::isinf(d)) ok = false;
    }
    if (!ok || !(sum > 0.0) || std::isinf(sum)) return;
    st.entropy_plain = true;
    int shares = 0;
    for (std::int64_t i = 0; i < n && shares < 2; ++i)
        if (get(i) / sum >= 1e-300) ++shares;
    st.entropy_positive = shares >= 2;
}

// Integer sum when every partial sum is exact in float64: sum of |x| <= 2**53.
template <class T, class Get>
bool exact_integer_sum(Get get, std::int64_t n, double& out) {
    constexpr double limit = 9007199254740992.0;  // 2**53
    long double abs_total = 0.0L;
    __int128 total = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        T v = get(i);
        if constexpr (std::is_same_v<T, bool>) {
            total += v ? 1 : 0;
            abs_total += v ? 1 : 0;
        } else {
            total += static_cast<__int128>(v);
            abs_total += v < 0 ? -static_cast<long double>(v) : static_cast<long double>(v);
        }
        if (abs_total > limit) return false;
    }
    out = static_cast<double>(static_cast<std::int64_t>(total));
    return true;
}

template <class T>
bool column_stats(ColumnStats& st, const Span& col, const std::int64_t* rows, std::int64_t n,
                  std::vector<double>& buf) {
    st.count = n;
    if (n == 0) return true;
    auto raw = [&](std::int64_t k) -> T {
        std::int64_t r = rows ? rows[k] : k;
        return load<T>(col.data + r * col.stride_bytes);
    };
    double sum = 0.0;
    if constexpr (std::is_same_v<T, double>) {
        if (rows) {
            buf.resize(static_cast<size_t>(n));
            for (std::int64_t k = 0; k < n; ++k) buf[k] = raw(k);
            sum = 0.0 + pairwise([&](std::int64_t k) { return buf[k]; }, 0, n);
        } else {
            sum = 0.0 + pairwise([&](std::int64_t k) { return raw(k); }, 0, n);
        }
    } else {
        if (!exact_integer_sum<T>(raw, n, sum)) return false;
    }
    st.mean = sum / static_cast<double>(n);
    entropy_flags(st, [&](std::int64_t k) { return static_cast<double>(raw(k)); }, n, sum);
    return true;
}

}  // namespace

double pairwise_sum(const char* base, std::int64_t n, std::int64_t stride) {
    return pairwise([&](std::int64_t k) { return load<double>(base + k * stride); }, 0, n);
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
                                          const std::vector<std::vector<std::int64_t>>& segment_rows) {
    std::vector<FeatureStats> result(columns.size());
    std::vector<double> buf;
    for (size_t c = 0; c < columns.size(); ++c) {
        const Span& col = columns[c];
        FeatureStats& fs = result[c];
        fs.segments.resize(segment_rows.size());
        if (col.dtype == DType::F32) {
            fs.status = Status::Unsupported;
            continue;
        }
        bool ok = dispatch(col.dtype, [&](auto tag) -> bool {
            using T = decltype(tag);
            if (!column_stats<T>(fs.all, col, nullptr, col.size, buf)) return false;
            for (size_t s = 0; s < segment_rows.size(); ++s) {
                const auto& rows = segment_rows[s];
                if (!column_stats<T>(fs.segments[s], col, rows.data(), static_cast<std::int64_t>(rows.size()), buf))
                    return false;
            }
            return true;
        });
        if (!ok) fs.status = Status::Unsupported;
    }
    return result;
}

}  // namespace vorn::kernels
