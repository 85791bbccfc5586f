#include "segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cpu.hpp"
#include "parallel.hpp"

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

// numpy's pairwise tree over a run of values is cut at nodes of at most kLeaf
// values: each such leaf is summed on its own (its subtree is numpy's pairwise
// sum of its values) and the leaf sums are recombined by `combine`.
constexpr std::int64_t kLeaf = 512;

// the sizes of the leaves of a run of n values, in order
void leaves_of(std::int64_t n, std::vector<std::int32_t>& out) {
    if (n <= kLeaf) {
        out.push_back(static_cast<std::int32_t>(n));
        return;
    }
    std::int64_t n2 = n / 2;
    n2 -= n2 % 8;
    leaves_of(n2, out);
    leaves_of(n - n2, out);
}

double combine(std::int64_t n, const double*& leaf) {
    if (n <= kLeaf) return *leaf++;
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

// One leaf of one column: numpy's sum of its values, and their least and
// greatest value (which sign and bound the entropy's shares).
struct Leaf {
    double sum = 0.0, min = 0.0, max = 0.0;
};

// Four columns side by side: each lane gets its column's operations in the
// scalar order, so the lanes give the scalar results bit for bit.
using Quad = double __attribute__((vector_size(32)));

// (Quads are passed by reference only: a by-value vector argument's calling
// convention would depend on the instruction set the caller was built for.)
template <class V>
void load_row(V& v, const double* p) {
    std::memcpy(&v, p, sizeof(V));
}

// Four running least and greatest values each, so that the comparisons of
// successive rows do not wait on one another.
template <class V>
struct Range {
    V lo[4], hi[4];
    void start(const V& x) {
        for (int j = 0; j < 4; ++j) lo[j] = hi[j] = x;
    }
    void widen(int j, const V& x) {
        lo[j] = x < lo[j] ? x : lo[j];
        hi[j] = x > hi[j] ? x : hi[j];
    }
    void reduce(V& least, V& greatest) const {
        least = lo[0];
        greatest = hi[0];
        for (int j = 1; j < 4; ++j) {
            least = lo[j] < least ? lo[j] : least;
            greatest = hi[j] > greatest ? hi[j] : greatest;
        }
    }
};

// numpy's sum of one block of its pairwise tree (at most 128 values, as in
// `pairwise`) of one column, or of four side by side (V = Quad), over the rows
// first, ..., first + n - 1, row k's values at row(k), into res. Widens `range`
// to the values on the way.
template <class V, class Row>
void block_rows(const Row& row, std::int64_t first, std::int64_t n, V& res, Range<V>& range) {
    V x;
    if (n < 8) {
        res = V{};
        for (std::int64_t i = 0; i < n; ++i) {
            load_row(x, row(first + i));
            res += x;
            range.widen(static_cast<int>(i & 3), x);
        }
        return;
    }
    V r[8];
    for (int j = 0; j < 8; ++j) {
        load_row(r[j], row(first + j));
        range.widen(j & 3, r[j]);
    }
    std::int64_t i = 8;
    for (; i < n - (n % 8); i += 8)
        for (int j = 0; j < 8; ++j) {
            load_row(x, row(first + i + j));
            r[j] += x;
            range.widen(j & 3, x);
        }
    res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) {
        load_row(x, row(first + i));
        res += x;
        range.widen(static_cast<int>(i & 3), x);
    }
}

// The blocks of numpy's tree over at most kLeaf values (the halves are cut at
// multiples of 8, so a right half can exceed n / 2).
constexpr int blocks_of(std::int64_t n) {
    if (n <= 128) return 1;
    std::int64_t n2 = n / 2 - (n / 2) % 8;
    return blocks_of(n2) + blocks_of(n - n2);
}
constexpr int most_blocks(std::int64_t limit) {
    int most = 0;
    for (std::int64_t n = 1; n <= limit; ++n) most = blocks_of(n) > most ? blocks_of(n) : most;
    return most;
}
constexpr int kMaxBlocks = most_blocks(kLeaf);

// numpy's tree over n <= kLeaf values, in the order it is summed: the blocks,
// each with the number of additions of two subtrees that it completes. Summing
// it as a loop instead of a recursion keeps one copy of the block loop per
// kind of row.
struct Tree {
    int blocks = 0;
    std::int64_t first[kMaxBlocks], size[kMaxBlocks];
    int closes[kMaxBlocks];

    explicit Tree(std::int64_t n) { add(0, n); }

private:
    void add(std::int64_t at, std::int64_t n) {
        if (n <= 128) {
            if (blocks == kMaxBlocks) std::abort();  // a leaf of more than kLeaf values
            first[blocks] = at;
            size[blocks] = n;
            closes[blocks++] = 0;
            return;
        }
        std::int64_t n2 = n / 2 - (n / 2) % 8;
        add(at, n2);
        add(at + n2, n - n2);
        ++closes[blocks - 1];
    }
};

template <class V, class Row>
void pairwise_rows(const Row& row, const Tree& tree, V& res, Range<V>& range) {
    V sums[kMaxBlocks] = {};
    int top = 0;
    for (int b = 0; b < tree.blocks; ++b) {
        block_rows(row, tree.first[b], tree.size[b], sums[top++], range);
        for (int c = 0; c < tree.closes[b] && top > 1; ++c) {
            --top;
            sums[top - 1] += sums[top];
        }
    }
    res = sums[0];
}

// A leaf of w columns over n <= kLeaf rows, row k's values at row(k)[0..w):
// its sums, least and greatest values into out[at[c]].
template <class Row>
void leaf_of(const Row& row, std::int64_t n, size_t w, Leaf* out, const size_t* at) {
    const Tree tree(n);
    size_t c = 0;
    for (; c + 4 <= w; c += 4) {
        auto quad = [&](std::int64_t k) { return row(k) + c; };
        Quad x, sum, lo, hi;
        Range<Quad> range;
        load_row(x, quad(0));
        range.start(x);
        pairwise_rows(quad, tree, sum, range);
        range.reduce(lo, hi);
        for (size_t k = 0; k < 4; ++k) out[at[c + k]] = {sum[k], lo[k], hi[k]};
    }
    for (; c < w; ++c) {
        auto one = [&](std::int64_t k) { return row(k) + c; };
        double sum, lo, hi;
        Range<double> range;
        range.start(*one(0));
        pairwise_rows(one, tree, sum, range);
        range.reduce(lo, hi);
        out[at[c]] = {sum, lo, hi};
    }
}

// Offsets of the set bits of each 4-bit pattern, and their number.
struct NibbleTable {
    alignas(16) std::int32_t at[16][4];
    std::int32_t count[16];
    constexpr NibbleTable() : at(), count() {
        for (int b = 0; b < 16; ++b) {
            int j = 0;
            for (int bit = 0; bit < 4; ++bit)
                if (b >> bit & 1) at[b][j++] = bit;
            count[b] = j;
        }
    }
};
constexpr NibbleTable kNibbles{};

// The positions in [lo, hi) where a bool span is true, as offsets from
// `origin`. Up to 3 entries past the returned count may be written.
std::int32_t pick(const Span& mask, std::int64_t lo, std::int64_t hi, std::int64_t origin, std::int32_t* out) {
    std::int32_t j = 0;
    std::int64_t i = lo;
#if defined(__SSE2__)
    if (mask.stride_bytes == 1) {
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= hi; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask.data + i));
            unsigned bits = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xFFFFu;
            const auto offset = static_cast<std::int32_t>(i - origin);
            for (int q = 0; q < 4; ++q) {
                unsigned nibble = bits >> (4 * q) & 15u;
                __m128i at = _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbles.at[nibble]));
                at = _mm_add_epi32(at, _mm_set1_epi32(offset + 4 * q));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), at);
                j += kNibbles.count[nibble];
            }
        }
    }
#endif
    for (; i < hi; ++i) {
        out[j] = static_cast<std::int32_t>(i - origin);
        j += mask.data[i * mask.stride_bytes] != 0;
    }
    return j;
}

// Number of true elements of a bool span in [lo, hi).
std::int64_t count_between(const Span& mask, std::int64_t lo, std::int64_t hi) {
    std::int64_t m = 0;
    std::int64_t i = lo;
#if defined(__SSE2__)
    if (mask.stride_bytes == 1) {
        const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
        while (i + 16 <= hi) {
            // byte counters stay below 256: at most 255 rounds of 16 bytes
            __m128i acc = zero;
            std::int64_t stop = std::min(hi - 15, i + 255 * 16);
            for (; i < stop; i += 16) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask.data + i));
                acc = _mm_add_epi8(acc, _mm_andnot_si128(_mm_cmpeq_epi8(v, zero), one));
            }
            __m128i sums = _mm_sad_epu8(acc, zero);
            m += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
        }
    }
#endif
    for (; i < hi; ++i) m += mask.data[i * mask.stride_bytes] != 0;
    return m;
}

// Element `row` of a column as a double.
double value_at(const Span& col, std::int64_t row) {
    return dispatch(col.dtype, [&](auto tag) {
        return static_cast<double>(load<decltype(tag)>(col.data + row * col.stride_bytes));
    });
}

// Rows are cut into chunks, the work of one task each together with a group
// of at most kGroup columns. A task reads its chunk's rows of the group's
// columns as rows of doubles: in place from a row-major float64 matrix, else
// copied once into a buffer. Each set (all rows, then each segment) collects
// the positions of its rows until they make a leaf, which is then summed from
// those rows. A leaf belongs to the chunk where its first value lies: that
// chunk skips the values of a leaf begun before it and reads on past its end
// to finish its own last leaf. Every leaf is thus summed whole by one task, so
// the results do not depend on the chunks or the number of threads.
constexpr std::int64_t kBlock = 256;  // rows of a mask read at a time
constexpr size_t kGroup = 16;

struct SetPlan {
    std::int64_t count = 0;
    std::vector<std::int32_t> sizes;   // leaf sizes in order
    std::vector<std::int64_t> starts;  // rank of each leaf's first value, then count
    std::vector<Leaf> leaves;          // leaf j of column c at j * columns + c
};

// Where one set stands within one task.
struct Cursor {
    std::int64_t skip = 0;  // values at the chunk's start that belong to an earlier chunk's leaf
    std::int64_t leaf = 0;
    std::int64_t fill = 0;  // rows of the current leaf collected so far
    bool active = false;    // some leaf begins in this chunk
};

// A worker's buffers, reused by each task it runs.
struct Scratch {
    std::unique_ptr<double[]> rows;  // the chunk's rows, where not read in place (written before read)
    size_t rows_size = 0;
    std::vector<double> values;        // the rows of a leaf that runs past the chunk
    std::vector<std::int64_t> at;      // kLeaf row positions per set
    std::vector<std::int32_t> picked;  // kBlock positions, and room for pick's overrun
    std::vector<Cursor> cursors;
};

class Profile {
public:
    Profile(const std::vector<Span>& columns, const std::vector<char>& use, const std::vector<Span>& masks,
            std::int64_t sum_block, int threads)
        : cols_(columns), masks_(masks), block_(sum_block) {
        for (size_t c = 0; c < cols_.size(); ++c)
            if (use[c]) used_.push_back(c);
        n_ = cols_.empty() ? 0 : cols_[0].size;
        threads_ = threads_for(n_ * static_cast<std::int64_t>(std::max<size_t>(1, used_.size())), threads);
        // two chunks per thread, so that a slow thread's share is taken over by the
        // others; few, since each chunk reads past its end to finish its last leaves
        std::int64_t target = (n_ + 2 * threads_ - 1) / (2 * threads_);
        chunk_ = std::clamp<std::int64_t>((target + kBlock - 1) / kBlock * kBlock, 8192, 65536);
        n_chunks_ = std::max<std::int64_t>(1, (n_ + chunk_ - 1) / chunk_);
        n_groups_ = (used_.size() + kGroup - 1) / kGroup;
        sets_.resize(masks_.size() + 1);
    }

    // Counts each set's rows per chunk, plans the leaves, then sums them: two
    // phases of one team of threads.
    void run() {
        const size_t n_sets = sets_.size();
        prefix_.assign((n_chunks_ + 1) * n_sets, 0);
        std::vector<Scratch> scratch(static_cast<size_t>(threads_));
        const auto n_groups = static_cast<std::int64_t>(n_groups_);
        parallel_phases(threads_, {Phase{n_chunks_, [&](std::int64_t c, int) { count(c); }, [&] { plan_leaves(); }},
                                   Phase{used_.empty() ? 0 : n_chunks_ * n_groups,
                                         [&](std::int64_t t, int worker) {
                                             run_task(t / n_groups, static_cast<size_t>(t % n_groups), scratch[worker]);
                                         },
                                         nullptr}});
    }

    const SetPlan& set(size_t s) const { return sets_[s]; }

    // one task's work, in one of the copies below
    void task(std::int64_t chunk, size_t group, Scratch& sc);

private:
    void run_task(std::int64_t chunk, size_t group, Scratch& sc);

    // set s's values in chunk c: ranks [rank(c, s), rank(c + 1, s))
    std::int64_t rank(std::int64_t chunk, size_t s) const { return prefix_[chunk * sets_.size() + s]; }

    // every set's rows in chunk c
    void count(std::int64_t c) {
        const size_t n_sets = sets_.size();
        std::int64_t lo = c * chunk_, hi = std::min(n_, lo + chunk_);
        prefix_[(c + 1) * n_sets] = hi - lo;
        for (size_t s = 1; s < n_sets; ++s) prefix_[(c + 1) * n_sets + s] = count_between(masks_[s - 1], lo, hi);
    }

    void plan_leaves() {
        const size_t n_sets = sets_.size();
        for (std::int64_t c = 1; c <= n_chunks_; ++c)
            for (size_t s = 0; s < n_sets; ++s) prefix_[c * n_sets + s] += prefix_[(c - 1) * n_sets + s];
        for (size_t s = 0; s < n_sets; ++s) {
            SetPlan& p = sets_[s];
            p.count = rank(n_chunks_, s);
            plan(p.count, block_, p.sizes);
            p.starts.resize(p.sizes.size() + 1);
            p.starts[0] = 0;
            for (size_t j = 0; j < p.sizes.size(); ++j) p.starts[j + 1] = p.starts[j] + p.sizes[j];
            p.leaves.assign(p.sizes.size() * cols_.size(), Leaf{});
        }
    }

    // The group's columns as rows of one float64 matrix read in place: the
    // first column's address and the row stride in doubles; nothing otherwise.
    std::optional<std::pair<const double*, std::int64_t>> in_place(size_t first, size_t width) const {
        const Span& c0 = cols_[used_[first]];
        if (c0.dtype != DType::F64 || c0.stride_bytes <= 0 || c0.stride_bytes % 8 != 0 ||
            reinterpret_cast<std::uintptr_t>(c0.data) % alignof(double) != 0)
            return std::nullopt;
        for (size_t k = 1; k < width; ++k) {
            const Span& c = cols_[used_[first + k]];
            if (c.dtype != DType::F64 || c.stride_bytes != c0.stride_bytes ||
                c.data != c0.data + static_cast<std::ptrdiff_t>(8 * k))
                return std::nullopt;
        }
        return std::make_pair(reinterpret_cast<const double*>(c0.data), c0.stride_bytes / 8);
    }

    // rows [b, b + rows) of the group's columns as doubles, row by row
    void load_rows(size_t first, size_t width, std::int64_t b, std::int64_t rows, double* out) const {
        for (size_t k = 0; k < width; ++k) {
            const Span& col = cols_[used_[first + k]];
            const char* src = col.data + b * col.stride_bytes;
            const std::int64_t stride = col.stride_bytes;
            dispatch(col.dtype, [&](auto tag) {
                using T = decltype(tag);
                for (std::int64_t r = 0; r < rows; ++r)
                    out[r * width + k] = static_cast<double>(load<T>(src + r * stride));
            });
        }
    }

    const std::vector<Span>& cols_;
    const std::vector<Span>& masks_;
    std::vector<size_t> used_;
    std::int64_t block_;
    int threads_;
    std::int64_t n_ = 0, chunk_ = 0, n_chunks_ = 0;
    size_t n_groups_ = 0;
    std::vector<std::int64_t> prefix_;
    std::vector<SetPlan> sets_;
};

void Profile::task(std::int64_t chunk, size_t group, Scratch& sc) {
    const size_t first = group * kGroup, width = std::min(kGroup, used_.size() - first);
    const size_t* at = used_.data() + first;
    const size_t n_sets = sets_.size(), n_columns = cols_.size();
    const std::int64_t lo = chunk * chunk_, hi = std::min(n_, lo + chunk_);
    sc.at.resize(n_sets * kLeaf);
    sc.picked.resize(kBlock + 4);
    sc.cursors.assign(n_sets, Cursor{});
    bool any = false;
    for (size_t s = 0; s < n_sets; ++s) {
        const SetPlan& p = sets_[s];
        std::int64_t begin = rank(chunk, s), end = rank(chunk + 1, s);
        auto first_leaf = std::lower_bound(p.starts.begin(), p.starts.end() - 1, begin);
        Cursor& cu = sc.cursors[s];
        cu.leaf = first_leaf - p.starts.begin();
        cu.active = cu.leaf < static_cast<std::int64_t>(p.sizes.size()) && *first_leaf < end;
        cu.skip = cu.active ? *first_leaf - begin : 0;
        any |= cu.active;
    }
    if (!any) return;

    // The rows from lo on: read in place, or copied a block at a time (the
    // chunk's rows, then those of the last leaf of all rows begun in it)
    const SetPlan& all = sets_[0];
    const auto matrix = in_place(first, width);
    std::int64_t last_end = hi;
    if (sc.cursors[0].active) {
        auto j = std::lower_bound(all.starts.begin(), all.starts.end() - 1, hi) - all.starts.begin() - 1;
        last_end = all.starts[j] + all.sizes[j];
    }
    // copied rows reach at most `limit`: past it a leaf's values are read from the columns
    const std::int64_t limit = std::min(n_, hi + std::max<std::int64_t>(chunk_ / 2, kLeaf));
    const double* base;
    std::int64_t rs;
    if (matrix) {
        base = matrix->first + lo * matrix->second;
        rs = matrix->second;
    } else {
        const size_t size = static_cast<size_t>(limit - lo) * width;
        if (sc.rows_size < size) {
            sc.rows.reset(new double[size]);
            sc.rows_size = size;
        }
        base = sc.rows.get();
        rs = static_cast<std::int64_t>(width);
    }
    auto row_at = [base, rs](std::int64_t r) { return base + r * rs; };  // r: rows from lo
    auto copy_rows = [&](std::int64_t from, std::int64_t to) {
        if (!matrix) load_rows(first, width, from, to - from, sc.rows.get() + (from - lo) * width);
    };

    // all rows: every leaf begun in the chunk, straight from the rows, once its rows are there
    std::int64_t next_all = sc.cursors[0].active ? sc.cursors[0].leaf : static_cast<std::int64_t>(all.sizes.size());
    auto sum_all = [&](std::int64_t upto) {
        for (; next_all < static_cast<std::int64_t>(all.sizes.size()) && all.starts[next_all] < hi &&
               all.starts[next_all] + all.sizes[next_all] <= upto;
             ++next_all) {
            const std::int64_t start = all.starts[next_all] - lo;
            leaf_of([&](std::int64_t k) { return row_at(start + k); }, all.sizes[next_all], width,
                    sets_[0].leaves.data() + next_all * n_columns, at);
        }
    };

    // each segment: the positions of its rows (from lo), a leaf at a time
    auto take = [&](size_t s, std::int64_t b, std::int64_t m) {
        Cursor& cu = sc.cursors[s];
        SetPlan& p = sets_[s];
        std::int64_t* pos = sc.at.data() + s * kLeaf;
        std::int64_t i = std::min(cu.skip, m);
        cu.skip -= i;
        while (i < m) {
            std::int64_t t = std::min<std::int64_t>(p.sizes[cu.leaf] - cu.fill, m - i);
            for (std::int64_t u = 0; u < t; ++u) pos[cu.fill + u] = sc.picked[i + u] + (b - lo);
            cu.fill += t;
            i += t;
            if (cu.fill == p.sizes[cu.leaf]) {
                leaf_of([&](std::int64_t k) { return row_at(pos[k]); }, cu.fill, width,
                        p.leaves.data() + cu.leaf * n_columns, at);
                cu.fill = 0;
                ++cu.leaf;
            }
        }
    };

    for (std::int64_t b = lo; b < hi; b += kBlock) {
        const std::int64_t e = std::min(hi, b + kBlock);
        copy_rows(b, e);
        sum_all(e);
        for (size_t s = 1; s < n_sets; ++s)
            if (sc.cursors[s].active) take(s, b, pick(masks_[s - 1], b, e, b, sc.picked.data()));
    }
    if (last_end > hi) copy_rows(hi, last_end);
    sum_all(last_end);

    // A segment's last leaf runs on past the chunk: the positions of its
    // remaining rows are picked first, then the rows are read (copied up to the
    // farthest of them within `limit`)
    std::int64_t loaded = last_end, needed = last_end;
    for (size_t s = 1; s < n_sets; ++s) {
        Cursor& cu = sc.cursors[s];
        if (!cu.active || cu.fill == 0) continue;
        const std::int64_t size = sets_[s].sizes[cu.leaf];
        std::int64_t* pos = sc.at.data() + s * kLeaf;
        for (std::int64_t b = hi; cu.fill < size && b < n_; b += kBlock) {
            std::int64_t m = std::min<std::int64_t>(
                pick(masks_[s - 1], b, std::min(n_, b + kBlock), b, sc.picked.data()), size - cu.fill);
            for (std::int64_t u = 0; u < m; ++u) pos[cu.fill + u] = sc.picked[u] + (b - lo);
            cu.fill += m;
        }
        const std::int64_t end = lo + pos[cu.fill - 1] + 1;
        if (end <= limit) needed = std::max(needed, end);
    }
    if (needed > loaded) copy_rows(loaded, needed);
    loaded = matrix ? n_ : needed;
    for (size_t s = 1; s < n_sets; ++s) {
        Cursor& cu = sc.cursors[s];
        if (!cu.active || cu.fill == 0) continue;
        const std::int64_t* pos = sc.at.data() + s * kLeaf;
        Leaf* out = sets_[s].leaves.data() + cu.leaf * n_columns;
        if (lo + pos[cu.fill - 1] < loaded) {
            leaf_of([&](std::int64_t k) { return row_at(pos[k]); }, cu.fill, width, out, at);
            continue;
        }
        // rows beyond the copied ones: the leaf's values are gathered here
        sc.values.resize(static_cast<size_t>(kLeaf) * width);
        double* dst = sc.values.data();
        for (std::int64_t k = 0; k < cu.fill; ++k) {
            if (lo + pos[k] < loaded) {
                std::copy(row_at(pos[k]), row_at(pos[k]) + width, dst + k * width);
                continue;
            }
            for (size_t c = 0; c < width; ++c) dst[k * width + c] = value_at(cols_[at[c]], lo + pos[k]);
        }
        leaf_of([&](std::int64_t k) { return dst + k * width; }, cu.fill, width, out, at);
    }
}

// The task compiled twice, the AVX2 copy picked at run time where the processor
// has it. Each column still adds its values in numpy's order, so both copies
// give the same bits.
#if VORN_X86_DISPATCH
__attribute__((target("avx2"), flatten)) void task_avx2(Profile& p, std::int64_t chunk, size_t group, Scratch& sc) {
    p.task(chunk, group, sc);
}

__attribute__((flatten)) void task_default(Profile& p, std::int64_t chunk, size_t group, Scratch& sc) {
    p.task(chunk, group, sc);
}

void Profile::run_task(std::int64_t chunk, size_t group, Scratch& sc) {
    if (has_avx2()) {
        task_avx2(*this, chunk, group, sc);
    } else {
        task_default(*this, chunk, group, sc);
    }
}
#else
void Profile::run_task(std::int64_t chunk, size_t group, Scratch& sc) { task(chunk, group, sc); }
#endif

bool integral(DType t) { return t != DType::F64; }

// The statistics of column c over one set; false when its integer sum could round.
bool finish(const SetPlan& p, size_t c, size_t n_columns, const Span& col, std::int64_t block, bool want_positive,
            ColumnStats& st) {
    const std::int64_t m = p.count;
    st.count = m;
    if (m == 0) return true;
    std::vector<double> leaf_sums(p.sizes.size());
    bool finite = true;
    double least = p.leaves[c].min, greatest = p.leaves[c].max;
    for (size_t j = 0; j < p.sizes.size(); ++j) {
        const Leaf& leaf = p.leaves[j * n_columns + c];
        leaf_sums[j] = leaf.sum;
        finite &= std::isfinite(leaf.sum);
        least = std::min(least, leaf.min);
        greatest = std::max(greatest, leaf.max);
    }
    double largest = std::max(std::fabs(least), std::fabs(greatest));
    // integers: exact in any order while m times the largest magnitude stays below 2**53
    if (integral(col.dtype) && !(static_cast<double>(m) * largest < 9007199254740992.0)) return false;
    double sum = total(m, block, leaf_sums);
    st.mean = sum / static_cast<double>(m);
    double abs_sum = std::fabs(sum);
    st.zeros = finite && least == 0.0 && greatest == 0.0;
    st.entropy_finite = finite && std::isfinite(sum) && sum != 0.0 && largest <= 1e100 * abs_sum;
    st.entropy_neg_inf = st.entropy_finite && (sum > 0.0 ? least < 0.0 : greatest > 0.0);
    st.entropy_positive = false;
    if (st.entropy_finite && !st.entropy_neg_inf && want_positive) {
        int shares = 0;
        for (std::int64_t k = 0; k < m && shares < 2; ++k)
            if (std::fabs(value_at(col, k)) >= 1e-100 * abs_sum) ++shares;
        st.entropy_positive = shares >= 2;
    }
    return true;
}

}  // namespace

std::int64_t count_true(const Span& mask) { return count_between(mask, 0, mask.size); }

double numpy_float_sum(const double* values, std::int64_t n, std::int64_t block) {
    return blocked_sum(values, n, block);
}

Status label_masks(const Span& values, const Span& levels, const std::vector<std::uint8_t*>& out, int threads) {
    if (values.dtype != levels.dtype || static_cast<std::int64_t>(out.size()) != levels.size)
        return Status::Unsupported;
    return dispatch(values.dtype, [&](auto tag) -> Status {
        using T = decltype(tag);
        std::vector<T> lv(static_cast<size_t>(levels.size));
        for (std::int64_t k = 0; k < levels.size; ++k) lv[k] = load<T>(levels.data + k * levels.stride_bytes);
        // numpy.unique sorts NaN last; NaN is no row's level
        std::int64_t n_levels = levels.size;
        if constexpr (std::is_floating_point_v<T>)
            while (n_levels > 0 && std::isnan(lv[n_levels - 1])) --n_levels;
        // each task writes its own rows of every mask
        const auto width = static_cast<std::int64_t>(out.size()) + 1;
        parallel_blocks(values.size, width, threads, [&](std::int64_t first, std::int64_t end) {
            for (auto* o : out) std::memset(o + first, 0, static_cast<size_t>(end - first));
            for (std::int64_t i = first; i < end; ++i) {
                T v = load<T>(values.data + i * values.stride_bytes);
                if constexpr (std::is_floating_point_v<T>)
                    if (std::isnan(v)) continue;
                auto it = std::lower_bound(lv.begin(), lv.begin() + n_levels, v);
                if (it != lv.begin() + n_levels && !(v < *it)) out[it - lv.begin()][i] = 1;
            }
        });
        return Status::Ok;
    });
}

std::vector<FeatureStats> profile_columns(const std::vector<Span>& columns, const std::vector<Span>& masks,
                                          std::int64_t sum_block, int threads) {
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
    Profile profile(columns, use, masks, sum_block, threads);
    profile.run();
    for (size_t c = 0; c < columns.size(); ++c) {
        // the counts are known for every column, read or not
        result[c].all.count = profile.set(0).count;
        for (size_t s = 0; s < masks.size(); ++s) result[c].segments[s].count = profile.set(s + 1).count;
        if (!use[c]) continue;
        bool ok = finish(profile.set(0), c, columns.size(), columns[c], sum_block, true, result[c].all);
        for (size_t s = 0; ok && s < masks.size(); ++s)
            ok = finish(profile.set(s + 1), c, columns.size(), columns[c], sum_block, false, result[c].segments[s]);
        if (!ok) result[c].status = Status::Unsupported;
    }
    return result;
}

}  // namespace vorn::kernels
