#include "counts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "cpu.hpp"
#if VORN_X86_DISPATCH
#include <immintrin.h>
#endif

namespace vorn::kernels {
namespace {

using detail::dispatch;
using detail::load;

// ---------------------------------------------------------------------------------------
// numpy 1.26's `==`, reduced to what decides an equality:
// - integers (bools included) against integers compare exactly, whatever the promotion says
//   (numpy has "qQ->?" and "Qq->?" loops for the int64/uint64 mixes it would promote to
//   float64);
// - anything else compares in a float type, where every operand converts to double exactly
//   except 64-bit integers above 2**53 (rounded by numpy too) and a float64 scalar meeting
//   a float32 array: numpy's value-based casting narrows a scalar to np.min_scalar_type of
//   its value, so against a float32 array it is rounded to float32 unless it needs a wider
//   type (floats of magnitude 3.4e38 and up, integers outside [-32768, 65535]).

enum class NT : std::uint8_t { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

NT to_nt(DType t) {
    switch (t) {
        case DType::Bool:
            return NT::Bool;
        case DType::I8:
            return NT::I8;
        case DType::I16:
            return NT::I16;
        case DType::I32:
            return NT::I32;
        case DType::I64:
            return NT::I64;
        case DType::U8:
            return NT::U8;
        case DType::U16:
            return NT::U16;
        case DType::U32:
            return NT::U32;
        case DType::U64:
            return NT::U64;
        case DType::F32:
            return NT::F32;
        case DType::F64:
            break;
    }
    return NT::F64;
}

bool nt_signed(NT t) { return t >= NT::I8 && t <= NT::I64; }
bool nt_integral(NT t) { return t < NT::F32; }  // bool included
bool is_unsigned(DType t) { return t == DType::U8 || t == DType::U16 || t == DType::U32 || t == DType::U64; }
bool is_float(DType t) { return t == DType::F32 || t == DType::F64; }

// Whether `float32 array == s` runs numpy's float32 loop: np.min_scalar_type(s) is bool,
// a 1- or 2-byte integer, float16 (|v| < 65000, inf, nan) or float32 (|v| < 3.4e38).
bool float32_loop(const Scalar& s) {
    switch (s.dtype) {
        case DType::Bool:
            return true;
        case DType::F32:
            return true;  // its value always fits float32
        case DType::F64:
            return !(std::fabs(s.d) >= 3.4e38) || !std::isfinite(s.d);
        case DType::U8:
        case DType::U16:
        case DType::U32:
        case DType::U64:
            return s.u <= 0xFFFF;
        default:
            return s.i >= -32768 && s.i <= 0xFFFF;
    }
}

// ---------------------------------------------------------------------------------------
// `array == scalar` reduced to one comparison in the array's own element type.

enum class PlanKind : std::uint8_t {
    AllFalse,  // no element can compare equal
    Native,    // element == value, in the element type
    Double,    // double(element) == value (64-bit integers against a float64 beyond 2**53)
};

struct ScalarPlan {
    PlanKind kind = PlanKind::AllFalse;
    std::int64_t iv = 0;   // value for bool and signed element types
    std::uint64_t uv = 0;  // value for unsigned element types
    float fv = 0.0f;
    double dv = 0.0;
};

// An exact integer in [-2**63, 2**64).
struct ExactInt {
    bool big;        // value is u, at least 2**63
    std::int64_t i;  // value when !big
    std::uint64_t u;
};

bool in_range(const ExactInt& v, NT t) {
    if (v.big) return t == NT::U64;
    const std::int64_t x = v.i;
    switch (t) {
        case NT::Bool:
            return x == 0 || x == 1;
        case NT::I8:
            return x >= -128 && x <= 127;
        case NT::I16:
            return x >= -32768 && x <= 32767;
        case NT::I32:
            return x >= -2147483648LL && x <= 2147483647LL;
        case NT::I64:
            return true;
        case NT::U8:
            return x >= 0 && x <= 0xFF;
        case NT::U16:
            return x >= 0 && x <= 0xFFFF;
        case NT::U32:
            return x >= 0 && x <= 0xFFFFFFFFLL;
        case NT::U64:
            return x >= 0;
        default:
            return false;
    }
}

ScalarPlan native_int_plan(const ExactInt& v, NT elem) {
    ScalarPlan p;
    if (!in_range(v, elem)) return p;
    p.kind = PlanKind::Native;
    if (v.big) {
        p.uv = v.u;
    } else {
        p.iv = v.i;
        p.uv = static_cast<std::uint64_t>(v.i);
    }
    return p;
}

// A double compared with integer elements that convert to double exactly.
ScalarPlan plan_from_double(double d, NT elem) {
    ScalarPlan p;
    if (!(d == std::floor(d))) return p;  // fractional or NaN
    if (!(std::fabs(d) < 9223372036854775808.0)) return p;
    return native_int_plan(ExactInt{false, static_cast<std::int64_t>(d), 0}, elem);
}

ScalarPlan make_plan(DType array, const Scalar& s) {
    const NT elem = to_nt(array);
    if (nt_integral(elem) && !is_float(s.dtype)) {
        ExactInt v{false, s.i, 0};
        if (is_unsigned(s.dtype)) {
            v.big = s.u > 0x7FFFFFFFFFFFFFFFu;
            v.i = static_cast<std::int64_t>(s.u);
            v.u = s.u;
        }
        return native_int_plan(v, elem);
    }

    // a float loop: the scalar as a double
    const double sd = is_float(s.dtype)      ? s.d
                      : is_unsigned(s.dtype) ? static_cast<double>(s.u)
                                             : static_cast<double>(s.i);
    ScalarPlan p;
    switch (elem) {
        case NT::F64:
            p.kind = PlanKind::Native;
            p.dv = sd;
            return p;
        case NT::F32:
            if (float32_loop(s)) {
                p.kind = PlanKind::Native;
                p.fv = static_cast<float>(sd);  // numpy's cast of the scalar (exact for integers)
            } else if (static_cast<double>(static_cast<float>(sd)) == sd) {
                p.kind = PlanKind::Native;  // double(x) == sd only for sd a float32 value
                p.fv = static_cast<float>(sd);
            }
            return p;
        case NT::I64:
        case NT::U64:
            // elements above 2**53 round on their way to double; below it they are exact
            if (std::fabs(sd) < 9007199254740992.0) return plan_from_double(sd, elem);
            if (std::isfinite(sd)) {
                p.kind = PlanKind::Double;
                p.dv = sd;
            }
            return p;
        default:
            return plan_from_double(sd, elem);
    }
}

template <class T>
T plan_value(const ScalarPlan& p) {
    if constexpr (std::is_same_v<T, bool>) {
        return p.iv != 0;
    } else if constexpr (std::is_same_v<T, float>) {
        return p.fv;
    } else if constexpr (std::is_same_v<T, double>) {
        return p.dv;
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(p.iv);
    } else {
        return static_cast<T>(p.uv);
    }
}

// ---------------------------------------------------------------------------------------
// Block kernels. For a block of rows, each predicate (one comparison) is written as 0/1
// bytes by a loop in the plain form compilers vectorise; every count is then the number of
// rows where an AND of predicates holds (bit planes and popcounts with AVX2, a histogram of
// per-row codes elsewhere). On x86-64 the predicate loops are compiled a second time for
// AVX2 and picked at run time.

constexpr std::int64_t kBlock = 2048;
constexpr int kMaxJobs = 6;

#if defined(__GNUC__)
#define VORN_ALWAYS_INLINE inline __attribute__((always_inline))
#define VORN_LAMBDA_INLINE __attribute__((always_inline))
#else
#define VORN_ALWAYS_INLINE inline
#define VORN_LAMBDA_INLINE
#endif
// One copy of each (large) block pipeline: no constant-propagation clones.
#if defined(__GNUC__) && !defined(__clang__)
#define VORN_PIPELINE __attribute__((flatten, noinline, noclone))
#elif defined(__GNUC__)
#define VORN_PIPELINE __attribute__((flatten, noinline))
#else
#define VORN_PIPELINE
#endif

template <class T>
VORN_ALWAYS_INLINE void scalar_mask(const char* base, std::int64_t stride, std::int64_t n, const ScalarPlan& plan,
                                    std::uint8_t* out) {
    if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
        if (plan.kind == PlanKind::Double) {
            const double dv = plan.dv;
            for (std::int64_t i = 0; i < n; ++i) {
                out[i] = static_cast<double>(load<T>(base + i * stride)) == dv;
            }
            return;
        }
    }
    const T v = plan_value<T>(plan);
    constexpr auto w = static_cast<std::int64_t>(sizeof(T));
    if constexpr (std::is_same_v<T, bool>) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(base);
        if (stride == 1) {
            for (std::int64_t i = 0; i < n; ++i) out[i] = (p[i] != 0) == v;
        } else {
            for (std::int64_t i = 0; i < n; ++i) out[i] = (p[i * stride] != 0) == v;
        }
    } else if (stride == w) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = load<T>(base + i * w) == v;
    } else {
        for (std::int64_t i = 0; i < n; ++i) out[i] = load<T>(base + i * stride) == v;
    }
}

template <class T>
VORN_ALWAYS_INLINE void same_type_mask(const char* a, std::int64_t sa, const char* b, std::int64_t sb, std::int64_t n,
                                       std::uint8_t* out) {
    constexpr auto w = static_cast<std::int64_t>(sizeof(T));
    if constexpr (std::is_same_v<T, bool>) {
        const auto* pa = reinterpret_cast<const std::uint8_t*>(a);
        const auto* pb = reinterpret_cast<const std::uint8_t*>(b);
        if (sa == 1 && sb == 1) {
            for (std::int64_t i = 0; i < n; ++i) out[i] = (pa[i] != 0) == (pb[i] != 0);
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                out[i] = (pa[i * sa] != 0) == (pb[i * sb] != 0);
            }
        }
    } else if (sa == w && sb == w) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = load<T>(a + i * w) == load<T>(b + i * w);
    } else {
        for (std::int64_t i = 0; i < n; ++i) {
            out[i] = load<T>(a + i * sa) == load<T>(b + i * sb);
        }
    }
}

// Mixed element types: both sides go through numpy's loop type. Integer pairs compare
// exact values through 64-bit images, float pairs compare doubles (a float32 loop only ever
// sees values float32 holds exactly, so doubles give the same answer).
template <class T>
VORN_ALWAYS_INLINE void widen_to_i64(const char* base, std::int64_t stride, std::int64_t n, std::int64_t* out) {
    if constexpr (std::is_floating_point_v<T>) {
        (void)base, (void)stride, (void)n, (void)out;  // integer pairs only
    } else {
        for (std::int64_t i = 0; i < n; ++i) {
            out[i] = static_cast<std::int64_t>(load<T>(base + i * stride));
        }
    }
}

template <class T>
VORN_ALWAYS_INLINE void widen_to_f64(const char* base, std::int64_t stride, std::int64_t n, double* out) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<double>(load<T>(base + i * stride));
}

// One predicate: a column against a scalar, or two columns against each other.
struct MaskJob {
    enum Kind : std::uint8_t { AllFalse, ArrayScalar, SameType, MixedInt, MixedSignU64, MixedFloat };
    Kind kind;
    const Span* a;
    const Span* b;  // pair jobs only
    ScalarPlan plan;
};

struct BlockScratch {
    alignas(64) std::uint8_t mask[kMaxJobs][kBlock];  // job j writes mask[j]
    alignas(64) std::uint8_t code[kBlock];
    alignas(64) unsigned char wa[kBlock * 8];
    alignas(64) unsigned char wb[kBlock * 8];
};

VORN_ALWAYS_INLINE void run_job(const MaskJob& job, std::int64_t start, std::int64_t n, BlockScratch& s,
                                std::uint8_t* out) {
    if (job.kind == MaskJob::AllFalse) {
        std::memset(out, 0, static_cast<std::size_t>(n));
        return;
    }
    const char* a = job.a->data + start * job.a->stride_bytes;
    const std::int64_t sa = job.a->stride_bytes;
    if (job.kind == MaskJob::ArrayScalar) {
        dispatch(job.a->dtype,
                 [&](auto tag) VORN_LAMBDA_INLINE { scalar_mask<decltype(tag)>(a, sa, n, job.plan, out); });
        return;
    }
    const char* b = job.b->data + start * job.b->stride_bytes;
    const std::int64_t sb = job.b->stride_bytes;
    switch (job.kind) {
        case MaskJob::SameType:
            dispatch(job.a->dtype,
                     [&](auto tag) VORN_LAMBDA_INLINE { same_type_mask<decltype(tag)>(a, sa, b, sb, n, out); });
            return;
        case MaskJob::MixedInt:
        case MaskJob::MixedSignU64: {
            auto* xa = reinterpret_cast<std::int64_t*>(s.wa);
            auto* xb = reinterpret_cast<std::int64_t*>(s.wb);
            dispatch(job.a->dtype, [&](auto tag) VORN_LAMBDA_INLINE { widen_to_i64<decltype(tag)>(a, sa, n, xa); });
            dispatch(job.b->dtype, [&](auto tag) VORN_LAMBDA_INLINE { widen_to_i64<decltype(tag)>(b, sb, n, xb); });
            if (job.kind == MaskJob::MixedInt) {
                for (std::int64_t i = 0; i < n; ++i) out[i] = xa[i] == xb[i];
            } else {
                // images collide only for a negative value against a uint64 >= 2**63
                for (std::int64_t i = 0; i < n; ++i) out[i] = (xa[i] == xb[i]) & (xa[i] >= 0);
            }
            return;
        }
        default: {
            auto* xa = reinterpret_cast<double*>(s.wa);
            auto* xb = reinterpret_cast<double*>(s.wb);
            dispatch(job.a->dtype, [&](auto tag) VORN_LAMBDA_INLINE { widen_to_f64<decltype(tag)>(a, sa, n, xa); });
            dispatch(job.b->dtype, [&](auto tag) VORN_LAMBDA_INLINE { widen_to_f64<decltype(tag)>(b, sb, n, xb); });
            for (std::int64_t i = 0; i < n; ++i) out[i] = xa[i] == xb[i];
            return;
        }
    }
}

MaskJob scalar_job(const Span& a, const Scalar& v) {
    MaskJob j{MaskJob::ArrayScalar, &a, nullptr, make_plan(a.dtype, v)};
    if (j.plan.kind == PlanKind::AllFalse) j.kind = MaskJob::AllFalse;
    return j;
}

MaskJob pair_job(const Span& a, const Span& b) {
    MaskJob j{MaskJob::SameType, &a, &b, {}};
    if (a.dtype != b.dtype) {
        const NT ta = to_nt(a.dtype), tb = to_nt(b.dtype);
        // integer pairs compare exactly, uint64 with a signed type included
        if (nt_integral(ta) && nt_integral(tb)) {
            const bool sign_mix = (ta == NT::U64 && nt_signed(tb)) || (tb == NT::U64 && nt_signed(ta));
            j.kind = sign_mix ? MaskJob::MixedSignU64 : MaskJob::MixedInt;
        } else {
            j.kind = MaskJob::MixedFloat;
        }
    }
    return j;
}

// Every count is the number of rows where an AND of up to three predicates holds.
struct Pattern {
    std::uint8_t a, b, c;  // predicate (job) indexes; kAllRows pads shorter ANDs
};
constexpr std::uint8_t kAllRows = kMaxJobs;

template <std::size_t N>
using Sums = std::array<std::int64_t, N>;

// Portable counting: pack the predicate bytes into a 6-bit code per row, histogram the
// codes (four interleaved tables keep runs of equal codes from serialising on one counter),
// then add up the codes holding each pattern.
struct HistogramCounter {
    std::uint32_t h[4][64] = {};
    std::int64_t total[64] = {};
    std::int64_t pending = 0;

    void add_block(BlockScratch& s, std::int64_t n) {
        const std::uint8_t *m0 = s.mask[0], *m1 = s.mask[1], *m2 = s.mask[2], *m3 = s.mask[3], *m4 = s.mask[4],
                           *m5 = s.mask[5];
        std::uint8_t* code = s.code;
        for (std::int64_t i = 0; i < n; ++i) {
            code[i] = static_cast<std::uint8_t>(m0[i] | (m1[i] << 1) | (m2[i] << 2) | (m3[i] << 3) | (m4[i] << 4) |
                                                (m5[i] << 5));
        }
        std::int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
            ++h[0][code[i]];
            ++h[1][code[i + 1]];
            ++h[2][code[i + 2]];
            ++h[3][code[i + 3]];
        }
        for (; i < n; ++i) ++h[0][code[i]];
        pending += n;
        if (pending >= (std::int64_t{1} << 30)) flush();
    }

    void flush() {
        for (int c = 0; c < 64; ++c) {
            total[c] += std::int64_t{h[0][c]} + h[1][c] + h[2][c] + h[3][c];
        }
        std::memset(h, 0, sizeof(h));
        pending = 0;
    }

    template <std::size_t N>
    Sums<N> finish(const std::array<Pattern, N>& patterns) {
        flush();
        Sums<N> out{};
        for (std::size_t k = 0; k < N; ++k) {
            int need = 0;
            for (std::uint8_t j : {patterns[k].a, patterns[k].b, patterns[k].c}) {
                if (j != kAllRows) need |= 1 << j;
            }
            for (int c = 0; c < 64; ++c) {
                if ((c & need) == need) out[k] += total[c];
            }
        }
        return out;
    }
};

VORN_ALWAYS_INLINE void run_block_body(const MaskJob* jobs, int njobs, std::int64_t start, std::int64_t n,
                                       BlockScratch& s) {
    for (int j = 0; j < njobs; ++j) run_job(jobs[j], start, n, s, s.mask[j]);
}

VORN_PIPELINE void run_block(const MaskJob* jobs, int njobs, std::int64_t start, std::int64_t n, BlockScratch& s) {
    run_block_body(jobs, njobs, start, n, s);
}

#if VORN_X86_DISPATCH

// The same predicate loops compiled for AVX2, picked at run time.
__attribute__((target("avx2"))) VORN_PIPELINE void run_block_avx2(const MaskJob* jobs, int njobs, std::int64_t start,
                                                                  std::int64_t n, BlockScratch& s) {
    run_block_body(jobs, njobs, start, n, s);
}

// Each predicate becomes a bit plane (one bit per row, via movemask) and a pattern's count
// is the popcount of the AND of its planes. Mask bytes between n and the next multiple of
// 64 must be zero.
template <std::size_t N, const std::array<Pattern, N>& kPatterns>
__attribute__((target("avx2,popcnt"))) void count_planes_avx2(const BlockScratch& s, int njobs, std::int64_t n,
                                                              Sums<N>& sums) {
    std::int64_t acc[N] = {};
    for (std::int64_t r = 0; r < n; r += 64) {
        std::uint64_t plane[kMaxJobs + 1];
        for (int j = 0; j < njobs; ++j) {
            const auto* p = reinterpret_cast<const __m256i*>(s.mask[j] + r);
            const __m256i lo = _mm256_slli_epi16(_mm256_load_si256(p), 7);
            const __m256i hi = _mm256_slli_epi16(_mm256_load_si256(p + 1), 7);
            plane[j] = static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
                       (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32);
        }
        plane[kAllRows] = ~std::uint64_t{0};
#pragma GCC unroll 24
        for (std::size_t k = 0; k < N; ++k) {
            constexpr const auto& P = kPatterns;
            acc[k] += static_cast<std::int64_t>(_mm_popcnt_u64(plane[P[k].a] & plane[P[k].b] & plane[P[k].c]));
        }
    }
    for (std::size_t k = 0; k < N; ++k) sums[k] += acc[k];
}

#endif

// Counts of kPatterns over the predicates the jobs compute (job j is predicate j).
template <std::size_t N, const std::array<Pattern, N>& kPatterns>
Sums<N> run_counts(const MaskJob* jobs, int njobs, std::int64_t rows) {
    // heap, not stack: callers may run on small thread stacks
    std::unique_ptr<BlockScratch> scratch(new BlockScratch);
    BlockScratch& s = *scratch;
    std::memset(s.mask, 0, sizeof(s.mask));
#if VORN_X86_DISPATCH
    if (has_avx2()) {
        Sums<N> sums{};
        for (std::int64_t start = 0; start < rows; start += kBlock) {
            const std::int64_t n = std::min(kBlock, rows - start);
            run_block_avx2(jobs, njobs, start, n, s);
            const std::int64_t padded = (n + 63) / 64 * 64;
            for (int j = 0; j < njobs; ++j) {
                std::memset(s.mask[j] + n, 0, static_cast<std::size_t>(padded - n));
            }
            count_planes_avx2<N, kPatterns>(s, njobs, padded, sums);
        }
        return sums;
    }
#endif
    HistogramCounter hist;
    for (std::int64_t start = 0; start < rows; start += kBlock) {
        const std::int64_t n = std::min(kBlock, rows - start);
        run_block(jobs, njobs, start, n, s);
        hist.add_block(s, n);
    }
    return hist.finish(kPatterns);
}

Status check_lengths(std::int64_t a, std::int64_t b) {
    if (a == b) return Status::Ok;
    if (a == 1 || b == 1) return Status::Unsupported;  // numpy would broadcast
    return Status::LengthMismatch;
}

constexpr Pattern pat(std::uint8_t a, std::uint8_t b = kAllRows, std::uint8_t c = kAllRows) { return Pattern{a, b, c}; }

// Predicate (job) indexes of the confusion kernels.
constexpr std::uint8_t kEq = 0, kLabelPos = 1, kLabelNeg = 2, kPredPos = 3, kPriv = 4, kUnpriv = 5;

// The six counts of ConfusionCounts after `rows`, for the rows where predicate g holds.
#define VORN_GROUP_PATTERNS(g) \
    pat(kEq, g), pat(kLabelPos, g), pat(kEq, kLabelPos, g), pat(kLabelNeg, g), pat(kEq, kLabelNeg, g), pat(kPredPos, g)

constexpr std::array<Pattern, 6> kConfusionPatterns = {VORN_GROUP_PATTERNS(kAllRows)};
constexpr std::array<Pattern, 20> kGroupPatterns = {VORN_GROUP_PATTERNS(kAllRows),                // 0..5
                                                    pat(kPriv), VORN_GROUP_PATTERNS(kPriv),       // 6, 7..12
                                                    pat(kUnpriv), VORN_GROUP_PATTERNS(kUnpriv)};  // 13, 14..19
#undef VORN_GROUP_PATTERNS

// Predicate indexes of predictions_changed_counts, and its counts in ChangeCounts order.
constexpr std::uint8_t kIPos = 0, kINeg = 1, kFPos = 2, kFNeg = 3;
constexpr std::array<Pattern, 6> kChangePatterns = {pat(kIPos, kFNeg), pat(kINeg, kFPos), pat(kFPos),
                                                    pat(kIPos),        pat(kFNeg),        pat(kINeg)};

ConfusionCounts counts_from(const std::int64_t* s, std::int64_t rows) {
    ConfusionCounts c;
    c.rows = rows;
    c.correct = s[0];
    c.label_pos = s[1];
    c.true_pos = s[2];
    c.label_neg = s[3];
    c.true_neg = s[4];
    c.pred_pos = s[5];
    return c;
}

}  // namespace

ConfusionResult confusion_counts(const Span& pred, const Span& label, const Scalar& pos, const Scalar& neg) {
    ConfusionResult r;
    r.status = check_lengths(pred.size, label.size);
    if (r.status != Status::Ok) return r;
    const MaskJob jobs[] = {pair_job(pred, label), scalar_job(label, pos), scalar_job(label, neg),
                            scalar_job(pred, pos)};
    const auto sums = run_counts<6, kConfusionPatterns>(jobs, 4, label.size);
    r.counts = counts_from(sums.data(), label.size);
    return r;
}

GroupConfusionResult group_confusion_counts(const Span& pred, const Span& label, const Span& protected_attr,
                                            const Scalar& pos, const Scalar& neg, const Scalar& priv,
                                            const Scalar& unpriv) {
    GroupConfusionResult r;
    r.status = check_lengths(pred.size, label.size);
    if (r.status == Status::Ok) r.status = check_lengths(label.size, protected_attr.size);
    if (r.status == Status::Ok) r.status = check_lengths(pred.size, protected_attr.size);
    if (r.status != Status::Ok) return r;
    const MaskJob jobs[] = {
        pair_job(pred, label), scalar_job(label, pos),           scalar_job(label, neg),
        scalar_job(pred, pos), scalar_job(protected_attr, priv), scalar_job(protected_attr, unpriv)};
    const auto s = run_counts<20, kGroupPatterns>(jobs, 6, label.size);
    r.all = counts_from(s.data(), label.size);
    r.priv = counts_from(s.data() + 7, s[6]);
    r.unpriv = counts_from(s.data() + 14, s[13]);
    return r;
}

ChangeResult predictions_changed_counts(const Span& predi, const Span& predf, const Scalar& pos, const Scalar& neg) {
    ChangeResult r;
    r.status = check_lengths(predi.size, predf.size);
    if (r.status != Status::Ok) return r;
    const MaskJob jobs[] = {scalar_job(predi, pos), scalar_job(predi, neg), scalar_job(predf, pos),
                            scalar_job(predf, neg)};
    const auto s = run_counts<6, kChangePatterns>(jobs, 4, predi.size);
    r.counts = ChangeCounts{s[0], s[1], s[2], s[3], s[4], s[5]};
    return r;
}

void equal_mask(const Span& a, const Scalar& v, std::int64_t start, std::int64_t n, std::uint8_t* out) {
    const ScalarPlan plan = make_plan(a.dtype, v);
    if (plan.kind == PlanKind::AllFalse) {
        std::memset(out, 0, static_cast<std::size_t>(n));
        return;
    }
    const char* base = a.data + start * a.stride_bytes;
    dispatch(a.dtype, [&](auto tag) { scalar_mask<decltype(tag)>(base, a.stride_bytes, n, plan, out); });
}

}  // namespace vorn::kernels
