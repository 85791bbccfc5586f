#include "binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "parallel.hpp"

namespace vorn::kernels {
namespace {

using detail::dispatch;
using detail::load;

constexpr double kTwo53 = 9007199254740992.0;

// Rows are read and written in blocks: a block of a row-major matrix stays in cache while
// each of its columns is read, so the matrix comes from memory once, not once per column.
constexpr std::int64_t kRowBlock = 1024;

// Every order statistic in `ranks` (sorted, unique, relative to the whole array) ends up at
// its sorted position: select the middle rank, then recurse into the two sides.
template <class T>
void select_ranks(T* first, T* last, std::int64_t offset, const std::int64_t* ranks, std::size_t count) {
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

template <class T>
void load_rows(const Span& c, std::int64_t first, std::int64_t count, T* out) {
    const std::int64_t s = c.stride_bytes;
    const char* src = c.data + first * s;
    if (s == static_cast<std::int64_t>(sizeof(T))) {
        std::memcpy(out, src, static_cast<std::size_t>(count) * sizeof(T));
    } else {
        for (std::int64_t i = 0; i < count; ++i) out[i] = load<T>(src + i * s);
    }
}

struct ColumnFacts {
    bool has_nan = false;
    bool has_neg_zero = false;
    bool has_pos_zero = false;
};

template <class T>
void note_facts(const T* x, std::int64_t count, ColumnFacts& f) {
    if constexpr (std::is_floating_point_v<T>) {
        bool nan = false, negz = false, posz = false;
        for (std::int64_t i = 0; i < count; ++i) {
            const bool zero = x[i] == T(0);
            const bool neg = std::signbit(x[i]);
            nan |= x[i] != x[i];
            negz |= zero & neg;
            posz |= zero & !neg;
        }
        f.has_nan |= nan;
        f.has_neg_zero |= negz;
        f.has_pos_zero |= posz;
    }
}

// counts[i] = the number of bounds b with b < x[i] (Strict) or b <= x[i], for every i < len;
// counts are exact in T (nb is small). Floats go four vectors at a time, with the counts
// held in registers across the bounds.
template <class T, bool Strict>
void count_bounds(const T* x, std::int64_t len, const T* bounds, std::size_t nb, T* counts) {
    std::int64_t i = 0;
    if constexpr (std::is_floating_point_v<T>) {
        typedef T V __attribute__((vector_size(16)));
        using M = decltype(V{} < V{});
        constexpr std::int64_t L = 16 / sizeof(T);
        const M one = (M)(V{} + T(1));
        for (; i + 4 * L <= len; i += 4 * L) {
            V v[4], c[4] = {};
            std::memcpy(v, x + i, sizeof v);
            for (std::size_t k = 0; k < nb; ++k) {
                const V b = V{} + bounds[k];
                for (int u = 0; u < 4; ++u) {
                    const M hit = Strict ? (M)(b < v[u]) : (M)(b <= v[u]);
                    c[u] += (V)(hit & one);
                }
            }
            std::memcpy(counts + i, c, sizeof c);
        }
    }
    for (; i < len; ++i) {
        T c = 0;
        for (std::size_t k = 0; k < nb; ++k) c += (Strict ? bounds[k] < x[i] : bounds[k] <= x[i]) ? T(1) : T(0);
        counts[i] = c;
    }
}

template <class T>
constexpr T lowest_value() {
    if constexpr (std::is_floating_point_v<T>) return -std::numeric_limits<T>::infinity();
    return std::numeric_limits<T>::lowest();
}
template <class T>
constexpr T highest_value() {
    if constexpr (std::is_floating_point_v<T>) return std::numeric_limits<T>::infinity();
    return std::numeric_limits<T>::max();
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

// Where numpy's quantile looks for each level: the two order statistics (equal for integral
// levels) and the interpolation weight.
struct RankPlan {
    std::vector<std::int64_t> lo, hi;
    std::vector<double> gamma;
    std::vector<std::int64_t> ranks;  // every rank of lo and hi, sorted, unique
};

RankPlan plan_ranks(std::int64_t n, const QuantileLevels& q) {
    RankPlan p;
    const std::size_t nq = static_cast<std::size_t>(q.size);
    p.lo.resize(nq);
    p.hi.resize(nq);
    p.gamma.resize(nq);
    if (q.integral) {
        // integer virtual indexes: numpy takes the order statistics as they are
        for (std::size_t j = 0; j < nq; ++j) p.lo[j] = p.hi[j] = static_cast<std::int64_t>(q.values[j]) * (n - 1);
    } else {
        const double last = static_cast<double>(n - 1);
        for (std::size_t j = 0; j < nq; ++j) {
            const double v = last * q.values[j];
            std::int64_t prev = static_cast<std::int64_t>(std::floor(v));
            std::int64_t next = prev + 1;
            if (v >= last) prev = next = -1;
            if (v < 0) prev = next = 0;
            // gamma uses the clamped index, as numpy does (-1 at the top)
            p.gamma[j] = v - static_cast<double>(prev);
            p.lo[j] = prev < 0 ? n - 1 : prev;
            p.hi[j] = next < 0 ? n - 1 : next;
        }
    }
    p.ranks = p.lo;
    p.ranks.insert(p.ranks.end(), p.hi.begin(), p.hi.end());
    std::sort(p.ranks.begin(), p.ranks.end());
    p.ranks.erase(std::unique(p.ranks.begin(), p.ranks.end()), p.ranks.end());
    return p;
}

// numpy.quantile's result from the order statistics `stats` (one per plan rank).
template <class T>
Thresholds thresholds_from(const RankPlan& plan, const std::vector<T>& stats, const ColumnFacts& facts,
                           const QuantileLevels& q, DType column_dtype) {
    Thresholds r;
    auto at = [&](std::int64_t rank) {
        const auto it = std::lower_bound(plan.ranks.begin(), plan.ranks.end(), rank);
        return stats[static_cast<std::size_t>(it - plan.ranks.begin())];
    };
    if constexpr (std::is_floating_point_v<T>) {
        if (facts.has_neg_zero && facts.has_pos_zero) {
            for (const T v : stats) {
                if (v == T(0)) {
                    r.status = Status::Unsupported;
                    return r;
                }
            }
        }
    }
    const std::size_t nq = plan.lo.size();
    r.values.resize(nq);
    if (q.integral) {
        r.dtype = column_dtype;
        for (std::size_t j = 0; j < nq; ++j) {
            const double v = static_cast<double>(at(plan.lo[j]));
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
            const double v = lerp_like_numpy<T>(at(plan.lo[j]), at(plan.hi[j]), plan.gamma[j]);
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

// The thresholds of one training column, found in one pass over its rows.
//
// Small columns are copied and selected from. Large ones avoid repeated selections over the
// whole column: a regular sample brackets each wanted rank with a value interval; the pass
// counts the values below every interval and keeps those inside, and only those are selected
// from. A rank that its interval misses (the sample misled) is selected from a copy of the
// whole column, so the values are always the exact order statistics.
class ColumnSearch {
public:
    virtual ~ColumnSearch() = default;
    virtual void scan(std::int64_t first, std::int64_t count) = 0;
    virtual Thresholds finish() = 0;
};

constexpr std::int64_t kBracketMinRows = std::int64_t{1} << 16;
constexpr std::int64_t kSampleSize = 16384;
constexpr std::size_t kMaxIntervals = 64;

template <class T>
class TypedSearch final : public ColumnSearch {
public:
    TypedSearch(const Span& column, const QuantileLevels& q)
        : column_(column), q_(q), n_(column.size), plan_(plan_ranks(column.size, q)) {
        if (n_ >= kBracketMinRows && !plan_.ranks.empty()) make_intervals();
    }

    void scan(std::int64_t first, std::int64_t count) override {
        T x[kRowBlock];
        load_rows(column_, first, count, x);
        note_facts(x, count, facts_);
        if (!lo_.empty()) classify(x, count);
    }

    Thresholds finish() override {
        if (facts_.has_nan) {
            Thresholds r;
            r.status = Status::Unsupported;
            return r;
        }
        std::vector<T> stats(plan_.ranks.size());
        std::vector<std::size_t> missed;
        if (lo_.empty()) {
            for (std::size_t w = 0; w < stats.size(); ++w) missed.push_back(w);
        } else {
            select_in_intervals(stats, missed);
        }
        if (!missed.empty()) select_in_copy(stats, missed);
        return thresholds_from(plan_, stats, facts_, q_, column_.dtype);
    }

private:
    // An interval per rank, 3.5 standard deviations of the rank's place in the sample either
    // side; overlapping intervals merge, so the intervals are disjoint and ascending.
    void make_intervals() {
        const std::int64_t step = n_ / kSampleSize;
        std::vector<T> sample(static_cast<std::size_t>(kSampleSize));
        for (std::int64_t i = 0; i < kSampleSize; ++i)
            sample[static_cast<std::size_t>(i)] = load<T>(column_.data + i * step * column_.stride_bytes);
        for (const T v : sample)
            if (v != v) return;  // a NaN: numpy does the column (see finish), and sort needs an order
        std::sort(sample.begin(), sample.end());
        for (std::size_t w = 0; w < plan_.ranks.size(); ++w) {
            const double f = (static_cast<double>(plan_.ranks[w]) + 0.5) / static_cast<double>(n_);
            const double centre = f * static_cast<double>(kSampleSize);
            const double margin = 3.5 * std::sqrt(static_cast<double>(kSampleSize) * f * (1.0 - f)) + 2.0;
            const auto below = static_cast<std::int64_t>(std::floor(centre - margin));
            const auto above = static_cast<std::int64_t>(std::ceil(centre + margin));
            const T l = below < 0 ? lowest_value<T>() : sample[static_cast<std::size_t>(below)];
            const T h = above >= kSampleSize ? highest_value<T>() : sample[static_cast<std::size_t>(above)];
            if (!lo_.empty() && l <= hi_.back()) {
                hi_.back() = std::max(hi_.back(), h);
                members_.back().push_back(w);
            } else {
                lo_.push_back(l);
                hi_.push_back(h);
                members_.push_back({w});
            }
        }
        if (lo_.size() > kMaxIntervals) {
            lo_.clear();
            hi_.clear();
            members_.clear();
            return;
        }
        hi_of_k_.push_back(lowest_value<T>());
        hi_of_k_.insert(hi_of_k_.end(), hi_.begin(), hi_.end());
        // room for every row; only the pages of rows kept are ever touched
        kept_.reset(new T[static_cast<std::size_t>(n_)]);
        kept_k_.reset(new std::uint8_t[static_cast<std::size_t>(n_)]);
    }

    // k = the number of intervals that start at or below a value, so the value is below
    // interval j exactly when k <= j, and inside interval k - 1 when it is not above that
    // interval's end. Inside values are kept with k, branch-free.
    void classify(const T* x, std::int64_t len) {
        T k[kRowBlock];
        count_bounds<T, false>(x, len, lo_.data(), lo_.size(), k);
        // locals: the byte stores below could otherwise alias every member
        T* kept = kept_.get();
        std::uint8_t* kept_k = kept_k_.get();
        const T* hi_of_k = hi_of_k_.data();
        std::int64_t n_kept = n_kept_;
        for (std::int64_t i = 0; i < len; ++i) {
            const auto kk = static_cast<std::size_t>(k[i]);
            ++hist_[i & 3][kk];
            kept[n_kept] = x[i];
            kept_k[n_kept] = static_cast<std::uint8_t>(kk);
            n_kept += (kk > 0) & (x[i] <= hi_of_k[kk]);
        }
        n_kept_ = n_kept;
    }

    void select_in_intervals(std::vector<T>& stats, std::vector<std::size_t>& missed) {
        const std::size_t J = lo_.size();
        // the kept values grouped by interval (a counting sort)
        std::vector<std::int64_t> offset(J + 2, 0);
        for (std::int64_t i = 0; i < n_kept_; ++i) ++offset[kept_k_[i] + 1];
        for (std::size_t j = 0; j <= J; ++j) offset[j + 1] += offset[j];
        std::vector<T> grouped(static_cast<std::size_t>(n_kept_));
        {
            std::vector<std::int64_t> cursor(offset.begin(), offset.end() - 1);
            for (std::int64_t i = 0; i < n_kept_; ++i)
                grouped[static_cast<std::size_t>(cursor[kept_k_[i]]++)] = kept_[i];
        }
        kept_.reset();
        kept_k_.reset();
        std::int64_t below = 0;  // values below interval j: those with k <= j
        for (std::size_t j = 0; j < J; ++j) {
            below += hist_[0][j] + hist_[1][j] + hist_[2][j] + hist_[3][j];
            T* b = grouped.data() + offset[j + 1];
            const std::int64_t size = offset[j + 2] - offset[j + 1];
            std::vector<std::int64_t> local;
            std::vector<std::size_t> found;
            for (std::size_t w : members_[j]) {
                const std::int64_t r = plan_.ranks[w] - below;
                if (r < 0 || r >= size) {
                    missed.push_back(w);
                } else if (lo_[j] == hi_[j]) {
                    stats[w] = lo_[j];  // every value of the interval is that one value
                } else {
                    local.push_back(r);
                    found.push_back(w);
                }
            }
            if (local.empty()) continue;
            select_ranks(b, b + size, 0, local.data(), local.size());
            for (std::size_t u = 0; u < found.size(); ++u) stats[found[u]] = b[local[u]];
        }
    }

    void select_in_copy(std::vector<T>& stats, const std::vector<std::size_t>& which) {
        std::unique_ptr<T[]> a(new T[static_cast<std::size_t>(n_)]);
        load_rows(column_, 0, n_, a.get());
        std::vector<std::int64_t> rs;
        for (std::size_t w : which) rs.push_back(plan_.ranks[w]);
        select_ranks(a.get(), a.get() + n_, 0, rs.data(), rs.size());
        for (std::size_t w : which) stats[w] = a[plan_.ranks[w]];
    }

    const Span column_;
    const QuantileLevels& q_;
    const std::int64_t n_;
    const RankPlan plan_;
    ColumnFacts facts_;
    std::vector<T> lo_, hi_, hi_of_k_;
    std::vector<std::vector<std::size_t>> members_;
    std::unique_ptr<T[]> kept_;
    std::unique_ptr<std::uint8_t[]> kept_k_;
    std::int64_t n_kept_ = 0;
    std::int64_t hist_[4][kMaxIntervals + 1] = {};  // four, so that equal neighbours do not wait on each other
};

// nullptr for a column numpy must do.
std::unique_ptr<ColumnSearch> make_search(const Span& column, const QuantileLevels& q) {
    if (column.size <= 0 || column.dtype == DType::Bool || q.size < 0 || !levels_valid(q)) return nullptr;
    return dispatch(column.dtype, [&](auto tag) -> std::unique_ptr<ColumnSearch> {
        using T = decltype(tag);
        if constexpr (std::is_same_v<T, bool>) {
            return nullptr;  // not reached: numpy cannot subtract bools
        } else {
            return std::make_unique<TypedSearch<T>>(column, q);
        }
    });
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

// Up to this many thresholds a value's bin is the count of thresholds below it
// (branch-free, vectorised); beyond it, a binary search per value.
constexpr std::int64_t kLinearThresholds = 32;

// Bins of rows [first, first + count) of `v` into the same rows of `out`.
template <class T>
void digitize_rows(const Span& v, std::int64_t first, std::int64_t count, const SearchTable& st, const OutColumn& out) {
    const double* t = st.t.data();
    const double nan_bin = static_cast<double>(st.count);
    const std::int64_t os = out.stride_bytes;
    T raw[kRowBlock];
    double x[kRowBlock];
    double bin[kRowBlock];  // counts, exact in a double
    for (std::int64_t start = first; start < first + count; start += kRowBlock) {
        const std::int64_t len = std::min(kRowBlock, first + count - start);
        if constexpr (std::is_same_v<T, double>) {
            load_rows(v, start, len, x);
        } else {
            load_rows(v, start, len, raw);
            for (std::int64_t i = 0; i < len; ++i) x[i] = static_cast<double>(raw[i]);
        }
        if (st.count <= kLinearThresholds) {
            count_bounds<double, true>(x, len, t, static_cast<std::size_t>(st.count), bin);
        } else {
            for (std::int64_t i = 0; i < len; ++i) {
                std::int64_t pos = 0;
                for (std::int64_t step = st.top_step; step > 0; step >>= 1)
                    pos += (t[pos + step - 1] < x[i]) ? step : 0;
                bin[i] = static_cast<double>(pos);
            }
        }
        if constexpr (std::is_floating_point_v<T>) {
            for (std::int64_t u = 0; u < len; ++u) bin[u] = x[u] != x[u] ? nan_bin : bin[u];
        }
        char* dst = reinterpret_cast<char*>(out.data) + start * os;
        for (std::int64_t u = 0; u < len; ++u) std::memcpy(dst + u * os, &bin[u], sizeof(double));
    }
}

// Bins of every row of the columns `values[c]` with `tables[c]`, block by block of rows;
// each task bins its own rows.
void digitize_columns(const std::vector<Span>& values, const std::vector<const SearchTable*>& tables,
                      const std::vector<OutColumn>& outs, int threads) {
    if (values.empty()) return;
    const std::int64_t n = values[0].size;
    parallel_blocks(n, static_cast<std::int64_t>(values.size()), threads, [&](std::int64_t rows, std::int64_t end) {
        for (std::int64_t first = rows; first < end; first += kRowBlock) {
            const std::int64_t count = std::min(kRowBlock, end - first);
            for (std::size_t c = 0; c < values.size(); ++c) {
                dispatch(values[c].dtype,
                         [&](auto tag) { digitize_rows<decltype(tag)>(values[c], first, count, *tables[c], outs[c]); });
            }
        }
    });
}

}  // namespace

std::vector<Thresholds> bin_columns(const std::vector<BinJob>& jobs, const QuantileLevels& q, int threads) {
    std::vector<Thresholds> results(jobs.size());
    std::vector<std::size_t> taken;
    std::vector<std::unique_ptr<ColumnSearch>> searches;
    for (std::size_t c = 0; c < jobs.size(); ++c) {
        const BinJob& j = jobs[c];
        if (j.train_out.size != j.train.size || j.valid_out.size != j.valid.size) {
            results[c].status = Status::LengthMismatch;
            continue;
        }
        std::unique_ptr<ColumnSearch> s;
        const bool same_rows =
            taken.empty() || (j.train.size == jobs[taken[0]].train.size && j.valid.size == jobs[taken[0]].valid.size);
        if (same_rows) s = make_search(j.train, q);
        if (!s) {
            results[c].status = Status::Unsupported;
            continue;
        }
        taken.push_back(c);
        searches.push_back(std::move(s));
    }
    if (taken.empty()) return results;

    // each column's search reads its rows in order, on one thread
    const std::int64_t n = jobs[taken[0]].train.size;
    const auto columns = static_cast<std::int64_t>(searches.size());
    parallel_for(columns, threads_for(n * columns, threads), [&](std::int64_t u, int) {
        auto& s = searches[static_cast<std::size_t>(u)];
        for (std::int64_t first = 0; first < n; first += kRowBlock) s->scan(first, std::min(kRowBlock, n - first));
        results[taken[static_cast<std::size_t>(u)]] = s->finish();
        s.reset();
    });

    std::vector<SearchTable> tables(taken.size());
    std::vector<const SearchTable*> used;
    std::vector<Span> train, valid;
    std::vector<OutColumn> train_out, valid_out;
    for (std::size_t u = 0; u < taken.size(); ++u) {
        Thresholds& r = results[taken[u]];
        if (r.status == Status::Ok) r.status = check_thresholds(r);
        if (r.status != Status::Ok) continue;
        const BinJob& j = jobs[taken[u]];
        tables[u] = make_table(r.values);
        used.push_back(&tables[u]);
        train.push_back(j.train);
        valid.push_back(j.valid);
        train_out.push_back(j.train_out);
        valid_out.push_back(j.valid_out);
    }
    digitize_columns(train, used, train_out, threads);
    digitize_columns(valid, used, valid_out, threads);
    return results;
}

}  // namespace vorn::kernels
