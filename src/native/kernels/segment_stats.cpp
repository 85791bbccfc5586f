#include "segment_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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

bool mask_at(const Span& m, std::int64_t i) {
    return *reinterpret_cast<const unsigned char*>(m.data + i * m.stride_bytes) != 0;
}

// Masks that share no row, and each row's segment among them (-1: none).
struct Family {
    std::vector<std::size_t> segments;
    std::vector<std::int32_t> code;
};

std::vector<Family> families_of(const std::vector<Span>& masks, std::int64_t rows) {
    std::vector<Family> families;
    std::vector<unsigned char> m(static_cast<std::size_t>(rows));
    for (std::size_t k = 0; k < masks.size(); ++k) {
        for (std::int64_t i = 0; i < rows; ++i) m[i] = mask_at(masks[k], i);
        Family* home = nullptr;
        for (Family& f : families) {
            bool clash = false;
            for (std::int64_t i = 0; i < rows && !clash; ++i) clash = m[i] && f.code[i] >= 0;
            if (!clash) {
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
        for (std::int64_t i = 0; i < rows; ++i)
            if (m[i]) home->code[i] = local;
    }
    return families;
}

// Element i of a numeric span as float64, as numpy converts it for corrcoef.
void load_doubles(const Span& s, std::int64_t start, std::int64_t n, double* out, std::int64_t out_stride) {
    const char* base = s.data + start * s.stride_bytes;
    dispatch(s.dtype, [&](auto tag) {
        using T = decltype(tag);
        for (std::int64_t i = 0; i < n; ++i) out[i * out_stride] = static_cast<double>(load<T>(base + i * s.stride_bytes));
    });
}

void load_flags(const Span& s, std::int64_t start, std::int64_t n, unsigned char* out) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = mask_at(s, start + i);
}

// One family's pass state. Per (segment, group) W = F + 1 values: the F features and the
// other side (protected values for All, labels for the two groups) at index F.
struct Pass {
    std::int64_t F, W;
    std::size_t nseg;
    std::vector<std::int64_t> n;        // rows per (segment, group)
    std::vector<double> sum, part;      // pass 1: sums; pass 2: squared deviations
    std::vector<double> cross, cpart;   // pass 2: feature deviation x other deviation
    std::vector<double> lo, hi, mean;
    std::vector<unsigned char> bad;     // a non-finite value seen

    Pass(std::int64_t features, std::size_t segments)
        : F(features), W(features + 1), nseg(segments),
          n(segments * kGroups, 0),
          sum(segments * kGroups * W, 0.0), part(sum.size(), 0.0),
          cross(segments * kGroups * F, 0.0), cpart(cross.size(), 0.0),
          lo(sum.size(), HUGE_VAL), hi(sum.size(), -HUGE_VAL), mean(sum.size(), 0.0),
          bad(sum.size(), 0) {}

    std::size_t at(std::size_t s, int g) const { return s * kGroups + g; }

    void fold() {
        for (std::size_t k = 0; k < sum.size(); ++k) {
            sum[k] += part[k];
            part[k] = 0.0;
        }
        for (std::size_t k = 0; k < cross.size(); ++k) {
            cross[k] += cpart[k];
            cpart[k] = 0.0;
        }
    }

    void add(std::size_t s, int g, const double* x, double other) {
        const std::size_t c = at(s, g);
        ++n[c];
        double* p = &part[c * W];
        double* l = &lo[c * W];
        double* h = &hi[c * W];
        unsigned char* b = &bad[c * W];
        for (std::int64_t j = 0; j < F; ++j) {
            const double v = x[j];
            p[j] += v;
            l[j] = std::min(l[j], v);
            h[j] = std::max(h[j], v);
            b[j] |= !std::isfinite(v);
        }
        p[F] += other;
        l[F] = std::min(l[F], other);
        h[F] = std::max(h[F], other);
        b[F] |= !std::isfinite(other);
    }

    void add_centred(std::size_t s, int g, const double* x, double other) {
        const std::size_t c = at(s, g);
        const double* m = &mean[c * W];
        double* q = &part[c * W];
        double* r = &cpart[c * F];
        const double d_other = other - m[F];
        for (std::int64_t j = 0; j < F; ++j) {
            const double d = x[j] - m[j];
            q[j] += d * d;
            r[j] += d * d_other;
        }
        q[F] += d_other * d_other;
    }
};

// A column whose every value is v: numpy's mean is exactly v (so every deviation is zero)
// when v is an integer whose multiples up to n * |v| are exact doubles.
bool exact_constant(double v, std::int64_t n) {
    if (v != std::floor(v)) return false;
    return std::fabs(v) * static_cast<double>(n) <= 9007199254740992.0;
}

Corr finish(const Pass& p, std::size_t s, int g, std::int64_t j, bool other_known) {
    Corr r;
    const std::size_t c = p.at(s, g);
    const std::size_t kx = c * p.W + j, ko = c * p.W + p.F;
    if (!other_known || p.bad[kx] || p.bad[ko]) return r;
    const std::int64_t n = p.n[c];
    if (n < 2) {
        r.status = CorrStatus::Undefined;
        return r;
    }
    bool undefined = false;
    for (std::size_t k : {kx, ko}) {
        if (p.lo[k] != p.hi[k]) continue;
        if (!exact_constant(p.lo[k], n)) return r;
        undefined = true;
    }
    if (undefined) {
        r.status = CorrStatus::Undefined;
        return r;
    }
    // numpy.cov: dot(X, X.T) * (1 / (n - 1)); corrcoef divides by the row's, then the
    // column's standard deviation, and clips
    const double inv = 1.0 / static_cast<double>(n - 1);
    const double cxx = p.sum[kx] * inv, coo = p.sum[ko] * inv;
    const double cxo = p.cross[c * p.F + j] * inv;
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
        : x(static_cast<std::size_t>(kBlock * W)), prot(kBlock, 0.0), label(kBlock, 0.0),
          lp(kBlock), ln(kBlock), pp(kBlock), pu(kBlock) {}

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

// One pass over the rows of a family's segments: row(segment, row in block, features).
template <class Row>
void each_row(const SegmentStatsInput& in, const Family& fam, Block& b, Pass& p, Row&& row) {
    for (std::int64_t start = 0; start < in.rows; start += kBlock) {
        const std::int64_t count = std::min(kBlock, in.rows - start);
        b.load(in, start, count, p.W);
        const std::int32_t* code = fam.code.data() + start;
        for (std::int64_t i = 0; i < count; ++i)
            if (code[i] >= 0) row(static_cast<std::size_t>(code[i]), i, b.x.data() + i * p.W);
        p.fold();
    }
}

void run_family(const SegmentStatsInput& in, const Family& fam, std::vector<SegmentStats>& out) {
    const std::int64_t F = static_cast<std::int64_t>(in.features.size());
    Pass p(F, fam.segments.size());
    Block b(p.W);
    std::vector<std::int64_t> vol(fam.segments.size() * 5, 0);

    each_row(in, fam, b, p, [&](std::size_t s, std::int64_t i, const double* x) {
        std::int64_t* v = &vol[s * 5];
        ++v[0];
        v[1] += b.lp[i] & b.pp[i];
        v[2] += b.ln[i] & b.pp[i];
        v[3] += b.lp[i] & b.pu[i];
        v[4] += b.ln[i] & b.pu[i];
        p.add(s, All, x, b.prot[i]);
        if (b.pp[i]) p.add(s, Priv, x, b.label[i]);
        if (b.pu[i]) p.add(s, Unpriv, x, b.label[i]);
    });

    for (std::size_t c = 0; c < p.n.size(); ++c)
        for (std::int64_t j = 0; j < p.W; ++j)
            p.mean[c * p.W + j] = p.n[c] ? p.sum[c * p.W + j] / static_cast<double>(p.n[c]) : 0.0;
    std::fill(p.sum.begin(), p.sum.end(), 0.0);

    each_row(in, fam, b, p, [&](std::size_t s, std::int64_t i, const double* x) {
        p.add_centred(s, All, x, b.prot[i]);
        if (b.pp[i]) p.add_centred(s, Priv, x, b.label[i]);
        if (b.pu[i]) p.add_centred(s, Unpriv, x, b.label[i]);
    });

    for (std::size_t s = 0; s < fam.segments.size(); ++s) {
        SegmentStats& r = out[fam.segments[s]];
        const std::int64_t* v = &vol[s * 5];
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

}  // namespace

std::vector<SegmentStats> segment_stats(const SegmentStatsInput& in) {
    std::vector<SegmentStats> out(in.masks.size());
    for (const Family& fam : families_of(in.masks, in.rows)) run_family(in, fam, out);
    return out;
}

}  // namespace vorn::kernels
