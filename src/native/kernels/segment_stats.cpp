#include "segment_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpu.hpp"
#include "parallel.hpp"

namespace vorn::kernels {
namespace {

using detail::dispatch;
using detail::load;

// Rows per block: the blocks' partial sums are added to the totals, which keeps the
// rounding of long sums near that of numpy's pairwise sums.
constexpr std::int64_t kBlock = 1024;

// The three row groups of a segment: all its rows (features against the protected values),
// its privileged rows and its unprivileged rows (features against the labels).
enum Group { All = 0, Priv = 1, Unpriv = 2, kGroups = 3 };

// Masks that share no row, and each row's segment among them (-1: none).
struct Family {
    std::vector<std::size_t> segments;
    std::vector<std::int32_t> code;
};

void load_mask(const Span& mask, std::int64_t rows, unsigned char* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(mask.data);
    const std::int64_t st = mask.stride_bytes;
    if (st == 1) {
        for (std::int64_t i = 0; i < rows; ++i) out[i] = p[i] != 0;
    } else {
        for (std::int64_t i = 0; i < rows; ++i) out[i] = p[i * st] != 0;
    }
}

bool shares_rows(const std::vector<unsigned char>& m, const std::vector<std::int32_t>& code) {
    const auto rows = static_cast<std::int64_t>(m.size());
    for (std::int64_t start = 0; start < rows; start += kBlock) {
        const std::int64_t end = std::min(rows, start + kBlock);
        unsigned char any = 0;
        for (std::int64_t i = start; i < end; ++i) any |= m[i] & (code[i] >= 0);
        if (any) return true;
    }
    return false;
}

std::vector<Family> families_of(const std::vector<Span>& masks, std::int64_t rows) {
    std::vector<Family> families;
    std::vector<unsigned char> m(static_cast<std::size_t>(rows));
    for (std::size_t k = 0; k < masks.size(); ++k) {
        load_mask(masks[k], rows, m.data());
        Family* home = nullptr;
        for (Family& f : families) {
            if (!shares_rows(m, f.code)) {
                home = &f;
                break;
            }
        }
        if (!home) {
            families.push_back({{}, std::vector<std::int32_t>(static_cast<std::size_t>(rows), -1)});
            home = &families.back();
        }
        const auto local = static_cast<std::int32_t>(home->segments.size());
        home->segments.push_back(k);
        std::int32_t* code = home->code.data();
        for (std::int64_t i = 0; i < rows; ++i) code[i] = m[i] ? local : code[i];
    }
    return families;
}

// Element i of a numeric span as float64, as numpy converts it for corrcoef.
void load_doubles(const Span& s, std::int64_t start, std::int64_t n, double* out, std::int64_t out_stride) {
    const char* base = s.data + start * s.stride_bytes;
    dispatch(s.dtype, [&](auto tag) {
        using T = decltype(tag);
        for (std::int64_t i = 0; i < n; ++i)
            out[i * out_stride] = static_cast<double>(load<T>(base + i * s.stride_bytes));
    });
}

void load_flags(const Span& s, std::int64_t start, std::int64_t n, unsigned char* out) {
    load_mask(Span{s.data + start * s.stride_bytes, n, s.stride_bytes, s.dtype}, n, out);
}

// One family's accumulators. Per (segment, group) W = F + 1 values: the F features and the
// other side (protected values for All, labels for the two groups) at index F.
struct Pass {
    std::int64_t F, W;
    std::vector<std::int64_t> n;       // rows per (segment, group)
    std::vector<std::int64_t> vol;     // per segment: rows, pp, pn, up, un
    std::vector<double> sum, part;     // pass 1: sums; pass 2: squared deviations
    std::vector<double> cross, cpart;  // pass 2: feature deviation x other deviation
    std::vector<double> mean;

    Pass(std::int64_t features, std::size_t segments)
        : F(features),
          W(features + 1),
          n(segments * kGroups, 0),
          vol(segments * 5, 0),
          sum(segments * kGroups * W, 0.0),
          part(sum.size(), 0.0),
          cross(segments * kGroups * F, 0.0),
          cpart(cross.size(), 0.0),
          mean(sum.size(), 0.0) {}

    static std::size_t at(std::size_t s, int g) { return s * kGroups + g; }

    void add(std::size_t s, int g, const double* __restrict__ x, double other) {
        const std::size_t c = at(s, g);
        ++n[c];
        double* __restrict__ p = part.data() + c * W;
        for (std::int64_t j = 0; j < F; ++j) p[j] += x[j];
        p[F] += other;
    }

    void add_centred(std::size_t s, int g, const double* __restrict__ x, double other) {
        const std::size_t c = at(s, g);
        const double* __restrict__ m = mean.data() + c * W;
        double* __restrict__ q = part.data() + c * W;
        double* __restrict__ r = cpart.data() + c * F;
        const double d_other = other - m[F];
        for (std::int64_t j = 0; j < F; ++j) {
            const double d = x[j] - m[j];
            q[j] += d * d;
            r[j] += d * d_other;
        }
        q[F] += d_other * d_other;
    }

    // After pass 1: sums become means, and the sums start again for pass 2.
    void to_means() {
        for (std::size_t c = 0; c < n.size(); ++c)
            for (std::int64_t j = 0; j < W; ++j)
                mean[c * W + j] = n[c] ? sum[c * W + j] / static_cast<double>(n[c]) : 0.0;
        std::fill(sum.begin(), sum.end(), 0.0);
    }
};

// A column whose every value is v: numpy's mean is exactly v (so every deviation is zero)
// when v is an integer whose multiples up to n * |v| are exact doubles.
bool exact_constant(double v, std::int64_t n) {
    if (v != std::floor(v)) return false;
    return std::fabs(v) * static_cast<double>(n) <= 9007199254740992.0;
}

// How a side's spread reads: varying, constant (every deviation exactly zero), or within
// rounding of its mean, where numpy's own rounding decides.
enum class Spread { Varies, Constant, Rounding };

Spread spread_of(double squares, double mean, std::int64_t n) {
    if (squares == 0.0) return Spread::Constant;
    const double ulps = 64 * 2.220446049250313e-16 * std::fabs(mean);
    return squares <= static_cast<double>(n) * ulps * ulps ? Spread::Rounding : Spread::Varies;
}

Corr finish(const Pass& p, std::size_t s, int g, std::int64_t j, bool other_known) {
    Corr r;
    const std::size_t c = Pass::at(s, g);
    const std::size_t kx = c * p.W + j, ko = c * p.W + p.F;
    const double sxx = p.sum[kx], soo = p.sum[ko], sxo = p.cross[c * p.F + j];
    const std::int64_t n = p.n[c];
    if (!other_known) return r;
    if (n < 2) {
        r.status = CorrStatus::Undefined;
        return r;
    }
    // a NaN or infinity anywhere in the cell's rows shows in its sums
    if (!std::isfinite(p.mean[kx]) || !std::isfinite(p.mean[ko]) || !std::isfinite(sxx) || !std::isfinite(soo) ||
        !std::isfinite(sxo))
        return r;
    bool undefined = false;
    for (std::size_t k : {kx, ko}) {
        const Spread spread = spread_of(p.sum[k], p.mean[k], n);
        if (spread == Spread::Rounding) return r;
        if (spread == Spread::Constant) {
            if (!exact_constant(p.mean[k], n)) return r;
            undefined = true;
        }
    }
    if (undefined) {
        r.status = CorrStatus::Undefined;
        return r;
    }
    // numpy.cov: dot(X, X.T) * (1 / (n - 1)); corrcoef divides by the row's, then the
    // column's standard deviation, and clips
    const double inv = 1.0 / static_cast<double>(n - 1);
    const double cxx = sxx * inv, coo = soo * inv, cxo = sxo * inv;
    if (!(cxx > 1e-290) || !(coo > 1e-290)) return r;
    double v = cxo / std::sqrt(cxx);
    v = v / std::sqrt(coo);
    r.value = std::clamp(v, -1.0, 1.0);
    r.status = CorrStatus::Value;
    return r;
}

// Block buffers: features row-major (row i at x[i * W]), the two other sides, the flags.
struct Block {
    std::vector<double> x, prot, label;
    std::vector<unsigned char> lp, ln, pp, pu;
    explicit Block(std::int64_t W)
        : x(static_cast<std::size_t>(kBlock * W)),
          prot(kBlock, 0.0),
          label(kBlock, 0.0),
          lp(kBlock),
          ln(kBlock),
          pp(kBlock),
          pu(kBlock) {}

    void load(const SegmentStatsInput& in, std::int64_t start, std::int64_t count, std::int64_t W) {
        for (std::size_t j = 0; j < in.features.size(); ++j)
            load_doubles(in.features[j], start, count, x.data() + j, W);
        if (in.protected_values) load_doubles(*in.protected_values, start, count, prot.data(), 1);
        if (in.label) load_doubles(*in.label, start, count, label.data(), 1);
        load_flags(in.label_pos, start, count, lp.data());
        load_flags(in.label_neg, start, count, ln.data());
        load_flags(in.is_priv, start, count, pp.data());
        load_flags(in.is_unpriv, start, count, pu.data());
    }
};

// The rows of one block for every family, into each family's partial sums
// (pass 1: counts, sums; pass 2: centred products): row(family, segment, row
// in block, features).
template <int kPass>
inline void block_rows(const SegmentStatsInput& in, const std::vector<Family>& families, std::vector<Pass>& passes,
                       Block& b, std::int64_t start, std::int64_t count) {
    const std::int64_t W = static_cast<std::int64_t>(in.features.size()) + 1;
    b.load(in, start, count, W);
    for (std::size_t f = 0; f < families.size(); ++f) {
        const std::int32_t* code = families[f].code.data() + start;
        Pass& p = passes[f];
        for (std::int64_t i = 0; i < count; ++i) {
            if (code[i] < 0) continue;
            const auto s = static_cast<std::size_t>(code[i]);
            const double* x = b.x.data() + i * W;
            if constexpr (kPass == 1) {
                std::int64_t* v = p.vol.data() + s * 5;
                ++v[0];
                v[1] += b.lp[i] & b.pp[i];
                v[2] += b.ln[i] & b.pp[i];
                v[3] += b.lp[i] & b.pu[i];
                v[4] += b.ln[i] & b.pu[i];
                p.add(s, All, x, b.prot[i]);
                if (b.pp[i]) p.add(s, Priv, x, b.label[i]);
                if (b.pu[i]) p.add(s, Unpriv, x, b.label[i]);
            } else {
                p.add_centred(s, All, x, b.prot[i]);
                if (b.pp[i]) p.add_centred(s, Priv, x, b.label[i]);
                if (b.pu[i]) p.add_centred(s, Unpriv, x, b.label[i]);
            }
        }
    }
}

using BlockRows = void (*)(const SegmentStatsInput&, const std::vector<Family>&, std::vector<Pass>&, Block&,
                           std::int64_t, std::int64_t);

void collect(const SegmentStatsInput& in, const Family& fam, const Pass& p, std::vector<SegmentStats>& out) {
    const std::int64_t F = p.F;
    for (std::size_t s = 0; s < fam.segments.size(); ++s) {
        SegmentStats& r = out[fam.segments[s]];
        const std::int64_t* v = p.vol.data() + s * 5;
        r.volume = v[0];
        r.priv_pos = v[1];
        r.priv_neg = v[2];
        r.unpriv_pos = v[3];
        r.unpriv_neg = v[4];
        r.proxy.resize(F);
        r.corr_priv.resize(F);
        r.corr_unpriv.resize(F);
        for (std::int64_t j = 0; j < F; ++j) {
            r.proxy[j] = finish(p, s, All, j, in.protected_values != nullptr);
            r.corr_priv[j] = finish(p, s, Priv, j, in.label != nullptr);
            r.corr_unpriv[j] = finish(p, s, Unpriv, j, in.label != nullptr);
        }
    }
}

// The block functions compiled twice, the AVX2 copy picked at run time where the processor
// has it. Each accumulator still adds its values in row order, so both copies give the same
// bits.
#if VORN_X86_DISPATCH
template <int kPass>
__attribute__((target("avx2"), flatten)) void block_rows_avx2(const SegmentStatsInput& in,
                                                              const std::vector<Family>& families,
                                                              std::vector<Pass>& passes, Block& b, std::int64_t start,
                                                              std::int64_t count) {
    block_rows<kPass>(in, families, passes, b, start, count);
}

template <int kPass>
__attribute__((flatten)) void block_rows_default(const SegmentStatsInput& in, const std::vector<Family>& families,
                                                 std::vector<Pass>& passes, Block& b, std::int64_t start,
                                                 std::int64_t count) {
    block_rows<kPass>(in, families, passes, b, start, count);
}

template <int kPass>
BlockRows pick_block_rows() {
    return has_avx2() ? &block_rows_avx2<kPass> : &block_rows_default<kPass>;
}
#else
template <int kPass>
BlockRows pick_block_rows() {
    return &block_rows<kPass>;
}
#endif

// Both passes over the rows for every family, on at most `threads` threads. A
// block's partial sums start from zero on whichever thread reads it and are
// added to the totals in block order, so the totals are those of one thread
// reading the blocks in turn. Blocks go in waves, which bounds the partial
// sums held at once; counts are integers, added up per thread.
void run_passes(const SegmentStatsInput& in, const std::vector<Family>& families, std::vector<Pass>& passes,
                int threads) {
    const std::int64_t W = static_cast<std::int64_t>(in.features.size()) + 1;
    const std::int64_t blocks = (in.rows + kBlock - 1) / kBlock;
    std::size_t per_block = 0;  // partial sums of one block, every family
    for (const Pass& p : passes) per_block += p.sum.size() + p.cross.size();
    const auto wave = static_cast<std::int64_t>(
        std::clamp<std::size_t>((std::size_t{1} << 20) / std::max<std::size_t>(per_block, 1), 4, 256));
    // each row adds its W values to a segment of every family
    const int T = threads_for(in.rows * W * static_cast<std::int64_t>(families.size()), threads);

    std::vector<Block> buffers;
    for (int t = 0; t < T; ++t) buffers.emplace_back(W);
    std::vector<std::vector<Pass>> local(static_cast<std::size_t>(T), passes);  // each thread's accumulators
    std::vector<double> slots(static_cast<std::size_t>(std::min(wave, blocks)) * per_block, 0.0);

    // the block's partial sums moved from the thread's accumulators to its slot
    auto keep = [&](std::vector<Pass>& mine, std::int64_t in_wave) {
        double* out = slots.data() + static_cast<std::size_t>(in_wave) * per_block;
        for (Pass& p : mine) {
            out = std::copy(p.part.begin(), p.part.end(), out);
            out = std::copy(p.cpart.begin(), p.cpart.end(), out);
            std::fill(p.part.begin(), p.part.end(), 0.0);
            std::fill(p.cpart.begin(), p.cpart.end(), 0.0);
        }
    };
    // the wave's slots added to the totals in block order
    auto fold = [&](std::int64_t in_wave) {
        for (std::int64_t k = 0; k < in_wave; ++k) {
            const double* from = slots.data() + static_cast<std::size_t>(k) * per_block;
            for (Pass& p : passes) {
                for (double& v : p.sum) v += *from++;
                for (double& v : p.cross) v += *from++;
            }
        }
    };
    auto after_first = [&] {
        for (std::size_t f = 0; f < passes.size(); ++f) {
            for (const auto& mine : local) {
                for (std::size_t k = 0; k < mine[f].n.size(); ++k) passes[f].n[k] += mine[f].n[k];
                for (std::size_t k = 0; k < mine[f].vol.size(); ++k) passes[f].vol[k] += mine[f].vol[k];
            }
            passes[f].to_means();
            for (auto& mine : local) mine[f].mean = passes[f].mean;
        }
    };

    std::vector<Phase> phases;
    for (int pass = 1; pass <= 2; ++pass) {
        const BlockRows rows = pass == 1 ? pick_block_rows<1>() : pick_block_rows<2>();
        for (std::int64_t first = 0; first < blocks; first += wave) {
            const std::int64_t n = std::min(wave, blocks - first);
            const bool last = first + n == blocks;
            phases.push_back(Phase{n,
                                   [&, rows, first](std::int64_t k, int worker) {
                                       const std::int64_t start = (first + k) * kBlock;
                                       auto& mine = local[static_cast<std::size_t>(worker)];
                                       rows(in, families, mine, buffers[static_cast<std::size_t>(worker)], start,
                                            std::min(kBlock, in.rows - start));
                                       keep(mine, k);
                                   },
                                   [&, n, last, pass] {
                                       fold(n);
                                       if (last && pass == 1) after_first();
                                   }});
        }
    }
    parallel_phases(T, phases);
}

}  // namespace

std::vector<SegmentStats> segment_stats(const SegmentStatsInput& in, int threads) {
    std::vector<SegmentStats> out(in.masks.size());
    const std::vector<Family> families = families_of(in.masks, in.rows);
    const auto F = static_cast<std::int64_t>(in.features.size());
    std::vector<Pass> passes;
    for (const Family& fam : families) passes.emplace_back(F, fam.segments.size());
    run_passes(in, families, passes, threads);
    for (std::size_t f = 0; f < families.size(); ++f) collect(in, families[f], passes[f], out);
    return out;
}

}  // namespace vorn::kernels
