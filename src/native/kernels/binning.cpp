#include "binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vorn::kernels {
namespace {

using detail::dispatch;
using detail::load;

constexpr double kTwo53 = 9007199254740992.0;

// Every order statistic in `ranks` (sorted, unique, relative to the whole array) ends up at
// its sorted position: select the middle rank, then recurse into the two sides.
template <class T>
void select_ranks(T* first, T* last, std::int64_t offset, const std::int64_t* ranks,
                  std::size_t count) {
    while (count > 0) {
        const std::size_t mid = count / 2;
        T* m = first + (ranks[mid] - offset);
        std::nth_element(first, m, last);
        if (count == 1) return;
        select_ranks(first, m, offset, ranks, mid);
        first = m + 1;
        offset = ranks[mid] + 1;
        ranks += mid + 1;
        count -= mid + 1;
    }
}

struct ColumnFacts {
    bool has_nan = false;
    bool has_neg_zero = false;
    bool has_pos_zero = false;
};

template <class T>
ColumnFacts copy_column(const Span& c, T* out) {
    ColumnFacts f;
    const std::int64_t n = c.size;
    const std::int64_t s = c.stride_bytes;
    if (s == static_cast<std::int64_t>(sizeof(T))) {
        std::memcpy(out, c.data, static_cast<std::size_t>(n) * sizeof(T));
    } else {
        for (std::int64_t i = 0; i < n; ++i) out[i] = load<T>(c.data + i * s);
    }
    if constexpr (std::is_floating_point_v<T>) {
        bool nan = false, negz = false, posz = false;
        for (std::int64_t i = 0; i < n; ++i) {
            const T x = out[i];
            const bool zero = x == T(0);
            const bool neg = std::signbit(x);
            nan |= x != x;
            negz |= zero & neg;
            posz |= zero & !neg;
        }
        f.has_nan = nan;
        f.has_neg_zero = negz;
        f.has_pos_zero = posz;
    }
    return f;
}

// numpy's `_lerp(a, b, t)` on the pair of neighbouring order statistics: the difference is
// taken in the column's dtype (wrapping for integers, rounded for float32), the rest in
// float64; `b - diff * (1 - t)` replaces `a + diff * t` where t >= 0.5.
template <class T>
double lerp_like_numpy(T a, T b, double t) {
    double diff;
    if constexpr (std::is_floating_point_v<T>) {
        const T d = b - a;
        diff = static_cast<double>(d);
    } else {
        using U = std::make_unsigned_t<T>;
        const T d = static_cast<T>(static_cast<U>(static_cast<U>(b) - static_cast<U>(a)));
        diff = static_cast<double>(d);
    }
    const double da = static_cast<double>(a);
    const double db = static_cast<double>(b);
    if (t >= 0.5) return db - diff * (1.0 - t);
    return da + diff * t;
}

bool levels_valid(const QuantileLevels& q) {
    for (std::int64_t j = 0; j < q.size; ++j) {
        const double v = q.values[j];
        if (!(0.0 <= v && v <= 1.0)) return false;
        if (q.integral && v != 0.0 && v != 1.0) return false;
    }
    return true;
}

template <class T>
Thresholds quantile_typed(const Span& column, const QuantileLevels& q, Scratch& scratch) {
    Thresholds r;
    const std::int64_t n = column.size;
    T* a = static_cast<T*>(scratch.reserve(static_cast<std::size_t>(n) * sizeof(T)));
    const ColumnFacts facts = copy_column<T>(column, a);
    if (facts.has_nan) {
        r.status = Status::Unsupported;
        return r;
    }

    const std::size_t nq = static_cast<std::size_t>(q.size);
    std::vector<std::int64_t> lo(nq), hi(nq);
    std::vector<double> gamma(nq);
    if (q.integral) {
        // integer virtual indexes: numpy takes the order statistics as they are
        for (std::size_t j = 0; j < nq; ++j) {
            lo[j] = hi[j] = static_cast<std::int64_t>(q.values[j]) * (n - 1);
        }
    } else {
        const double last = static_cast<double>(n - 1);
        for (std::size_t j = 0; j < nq; ++j) {
            const double v = last * q.values[j];
            std::int64_t prev = static_cast<std::int64_t>(std::floor(v));
            std::int64_t next = prev + 1;
            if (v >= last) prev = next = -1;
            if (v < 0) prev = next = 0;
            // gamma uses the clamped index, as numpy does (-1 at the top)
            gamma[j] = v - static_cast<double>(prev);
            lo[j] = prev < 0 ? n - 1 : prev;
            hi[j] = next < 0 ? n - 1 : next;
        }
    }

    std::vector<std::int64_t> ranks(lo);
    ranks.insert(ranks.end(), hi.begin(), hi.end());
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    select_ranks(a, a + n, 0, ranks.data(), ranks.size());

    if constexpr (std::is_floating_point_v<T>) {
        if (facts.has_neg_zero && facts.has_pos_zero) {
            for (std::int64_t k : ranks) {
                if (a[k] == T(0)) {
                    r.status = Status::Unsupported;
                    return r;
                }
            }
        }
    }

    r.values.resize(nq);
    if (q.integral) {
        r.dtype = column.dtype;
        for (std::size_t j = 0; j < nq; ++j) {
            const double v = static_cast<double>(a[lo[j]]);
            if constexpr (!std::is_floating_point_v<T>) {
                if (!(std::fabs(v) < kTwo53)) {
                    r.status = Status::Unsupported;
                    return r;
                }
            }
            r.values[j] = v;
        }
    } else {
        r.dtype = DType::F64;
        for (std::size_t j = 0; j < nq; ++j) {
            const double v = lerp_like_numpy<T>(a[lo[j]], a[hi[j]], gamma[j]);
            // an infinite result means numpy's arithmetic overflowed or met an infinity,
            // and numpy warns about that: leave those columns to numpy
            if (!std::isfinite(v)) {
                r.status = Status::Unsupported;
                return r;
            }
            r.values[j] = v;
        }
    }
    return r;
}

// Thresholds padded with +inf to a power of two above their count, for a branch-free
// lower bound; +inf never counts as below a value.
struct SearchTable {
    std::vector<double> t;
    std::int64_t top_step = 0;
    std::int64_t count = 0;
};

SearchTable make_table(const std::vector<double>& thr) {
    SearchTable s;
    s.count = static_cast<std::int64_t>(thr.size());
    std::int64_t p = 1;
    while (p < s.count + 1) p *= 2;
    s.t.assign(static_cast<std::size_t>(p), std::numeric_limits<double>::infinity());
    std::copy(thr.begin(), thr.end(), s.t.begin());
    s.top_step = p / 2;
    return s;
}

template <class T>
void digitize_typed(const Span& v, const SearchTable& st, const OutColumn& out) {
    const double* t = st.t.data();
    const std::int64_t top = st.top_step;
    const double nan_bin = static_cast<double>(st.count);
    const std::int64_t n = v.size;
    const std::int64_t vs = v.stride_bytes;
    const std::int64_t os = out.stride_bytes;
    char* o = reinterpret_cast<char*>(out.data);
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(load<T>(v.data + i * vs));
        std::int64_t pos = 0;
        for (std::int64_t step = top; step > 0; step >>= 1) {
            pos += (t[pos + step - 1] < x) ? step : 0;
        }
        double bin = static_cast<double>(pos);
        if constexpr (std::is_floating_point_v<T>) bin = (x != x) ? nan_bin : bin;
        std::memcpy(o + i * os, &bin, sizeof(double));
    }
}

Status check_thresholds(const Thresholds& thr) {
    if (thr.status != Status::Ok || thr.dtype == DType::Bool) return Status::Unsupported;
    const bool integral = thr.dtype != DType::F32 && thr.dtype != DType::F64;
    const auto& t = thr.values;
    for (std::size_t j = 0; j < t.size(); ++j) {
        if (std::isnan(t[j])) return Status::Unsupported;
        if (integral && !(std::fabs(t[j]) < kTwo53)) return Status::Unsupported;
        if (j + 1 < t.size() && !(t[j] <= t[j + 1])) return Status::Unsupported;
    }
    return Status::Ok;
}

void digitize_unchecked(const Span& values, const SearchTable& st, const OutColumn& out) {
    dispatch(values.dtype, [&](auto tag) { digitize_typed<decltype(tag)>(values, st, out); });
}

}  // namespace

Thresholds quantile_thresholds(const Span& column, const QuantileLevels& q, Scratch* scratch) {
    Thresholds r;
    if (column.size <= 0 || column.dtype == DType::Bool || q.size < 0 || !levels_valid(q)) {
        r.status = Status::Unsupported;
        return r;
    }
    Scratch local;
    Scratch& s = scratch ? *scratch : local;
    return dispatch(column.dtype, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_same_v<T, bool>) {
            Thresholds u;  // not reached: numpy cannot subtract bools
            u.status = Status::Unsupported;
            return u;
        } else {
            return quantile_typed<T>(column, q, s);
        }
    });
}

Status digitize_right(const Span& values, const Thresholds& thresholds, const OutColumn& out) {
    const Status st = check_thresholds(thresholds);
    if (st != Status::Ok) return st;
    if (out.size != values.size) return Status::LengthMismatch;
    digitize_unchecked(values, make_table(thresholds.values), out);
    return Status::Ok;
}

Thresholds bin_column(const Span& train, const Span& valid, const QuantileLevels& q,
                      const OutColumn& train_out, const OutColumn& valid_out,
                      Scratch* scratch) {
    Thresholds r;
    if (train_out.size != train.size || valid_out.size != valid.size) {
        r.status = Status::LengthMismatch;
        return r;
    }
    r = quantile_thresholds(train, q, scratch);
    if (r.status != Status::Ok) return r;
    const Status st = check_thresholds(r);
    if (st != Status::Ok) {
        r.status = st;
        return r;
    }
    const SearchTable table = make_table(r.values);
    digitize_unchecked(train, table, train_out);
    digitize_unchecked(valid, table, valid_out);
    return r;
}

}  // namespace vorn::kernels
