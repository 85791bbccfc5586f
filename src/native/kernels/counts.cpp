#include "counts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vorn::kernels {
namespace {

using detail::dispatch;
using detail::load;

// ---------------------------------------------------------------------------------------
// numpy 1.26's legacy type promotion, reduced to the types a comparison can land on.

enum class NT : std::uint8_t { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F16, F32, F64 };

NT to_nt(DType t) {
    switch (t) {
    case DType::Bool: return NT::Bool;
    case DType::I8: return NT::I8;
    case DType::I16: return NT::I16;
    case DType::I32: return NT::I32;
    case DType::I64: return NT::I64;
    case DType::U8: return NT::U8;
    case DType::U16: return NT::U16;
    case DType::U32: return NT::U32;
    case DType::U64: return NT::U64;
    case DType::F32: return NT::F32;
    case DType::F64: break;
    }
    return NT::F64;
}

bool nt_signed(NT t) { return t >= NT::I8 && t <= NT::I64; }
bool nt_unsigned(NT t) { return t >= NT::U8 && t <= NT::U64; }
bool nt_float(NT t) { return t >= NT::F16; }
bool nt_integral(NT t) { return !nt_float(t); }  // bool included

int nt_size(NT t) {
    switch (t) {
    case NT::Bool: case NT::I8: case NT::U8: return 1;
    case NT::I16: case NT::U16: case NT::F16: return 2;
    case NT::I32: case NT::U32: case NT::F32: return 4;
    default: return 8;
    }
}

// The "kind" order numpy uses to decide whether a scalar may be narrowed by its value.
int nt_kind(NT t) { return t == NT::Bool ? 0 : (nt_float(t) ? 2 : 1); }

NT signed_of_size(int size) {
    return size == 1 ? NT::I8 : size == 2 ? NT::I16 : size == 4 ? NT::I32 : NT::I64;
}
NT bigger(NT a, NT b) { return nt_size(a) >= nt_size(b) ? a : b; }

// np.promote_types
NT promote(NT a, NT b) {
    if (a == b) return a;
    if (a == NT::Bool) return b;
    if (b == NT::Bool) return a;
    if (nt_float(a) && nt_float(b)) return bigger(a, b);
    if (nt_float(a) || nt_float(b)) {
        const NT f = nt_float(a) ? a : b;
        const NT i = nt_float(a) ? b : a;
        // smallest float holding every value of the integer type
        const NT need = nt_size(i) == 1 ? NT::F16 : nt_size(i) == 2 ? NT::F32 : NT::F64;
        return bigger(f, need);
    }
    if (nt_signed(a) == nt_signed(b)) return bigger(a, b);
    const NT s = nt_signed(a) ? a : b;
    const NT u = nt_signed(a) ? b : a;
    if (nt_size(u) < nt_size(s)) return s;
    if (nt_size(u) < 8) return signed_of_size(2 * nt_size(u));
    return NT::F64;  // int64 with uint64
}

NT unsigned_to_signed(NT t) {
    switch (t) {
    case NT::U8: return NT::I8;
    case NT::U16: return NT::I16;
    case NT::U32: return NT::I32;
    case NT::U64: return NT::I64;
    default: return t;
    }
}

struct MinScalar {
    NT type;
    bool small_unsigned;  // unsigned type chosen for a value that also fits its signed twin
};

MinScalar min_scalar_unsigned(std::uint64_t u) {
    if (u <= 0xFFu) return {NT::U8, u <= 0x7Fu};
    if (u <= 0xFFFFu) return {NT::U16, u <= 0x7FFFu};
    if (u <= 0xFFFFFFFFu) return {NT::U32, u <= 0x7FFFFFFFu};
    return {NT::U64, u <= 0x7FFFFFFFFFFFFFFFu};
}

// np.min_scalar_type, plus the flag PyArray_ResultType tracks alongside it
MinScalar min_scalar_type(const Scalar& s) {
    switch (s.dtype) {
    case DType::Bool: return {NT::Bool, false};
    case DType::I8: case DType::I16: case DType::I32: case DType::I64: {
        const std::int64_t v = s.i;
        if (v >= 0) return min_scalar_unsigned(static_cast<std::uint64_t>(v));
        if (v >= -128) return {NT::I8, false};
        if (v >= -32768) return {NT::I16, false};
        if (v >= -2147483648LL) return {NT::I32, false};
        return {NT::I64, false};
    }
    case DType::U8: case DType::U16: case DType::U32: case DType::U64:
        return min_scalar_unsigned(s.u);
    case DType::F32: {
        const float v = static_cast<float>(s.d);
        if ((v > -65000.0f && v < 65000.0f) || !std::isfinite(v)) return {NT::F16, false};
        return {NT::F32, false};
    }
    case DType::F64: break;
    }
    const double v = s.d;
    if ((v > -65000.0 && v < 65000.0) || !std::isfinite(v)) return {NT::F16, false};
    if (v > -3.4e38 && v < 3.4e38) return {NT::F32, false};
    return {NT::F64, false};
}

// The loop type numpy 1.26 picks for `array == scalar` (PyArray_ResultType with one array
// and one 0-d operand): the scalar is narrowed to its value's minimal type unless its kind
// (bool < int < float) is above the array's.
NT comparison_type(DType array, const Scalar& s) {
    const NT a = to_nt(array);
    const NT st = to_nt(s.dtype);
    if (nt_kind(a) < nt_kind(st)) return promote(a, st);
    const MinScalar m = min_scalar_type(s);
    if (m.small_unsigned && !(a == NT::Bool || nt_unsigned(a))) {
        return promote(unsigned_to_signed(m.type), a);
    }
    return promote(m.type, a);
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

struct ExactInt {
    bool big;         // value is u, at least 2**63
    std::int64_t i;   // value when !big
    std::uint64_t u;
};

bool in_range(const ExactInt& v, NT t) {
    if (v.big) return t == NT::U64;
    const std::int64_t x = v.i;
    switch (t) {
    case NT::Bool: return x == 0 || x == 1;
    case NT::I8: return x >= -128 && x <= 127;
    case NT::I16: return x >= -32768 && x <= 32767;
    case NT::I32: return x >= -2147483648LL && x <= 2147483647LL;
    case NT::I64: return true;
    case NT::U8: return x >= 0 && x <= 0xFF;
    case NT::U16: return x >= 0 && x <= 0xFFFF;
    case NT::U32: return x >= 0 && x <= 0xFFFFFFFFLL;
    case NT::U64: return x >= 0;
    default: return false;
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

// An integral double compared with integer elements that convert to double exactly.
ScalarPlan plan_from_integral_double(double d, NT elem) {
    ScalarPlan p;
    if (!(d == std::floor(d))) return p;  // fractional, inf handled below, NaN
    if (!(std::fabs(d) < 9223372036854775808.0)) return p;
    ExactInt v{false, static_cast<std::int64_t>(d), 0};
    return native_int_plan(v, elem);
}

bool make_plan(DType array, const Scalar& s, ScalarPlan& out) {
    const NT elem = to_nt(array);
    const NT cmp = comparison_type(array, s);
    out = ScalarPlan{};

    // Integers (and bools) against integers compare exactly: numpy 1.26 has int64/uint64
    // loops ("qQ->?", "Qq->?") for the mixes its promotion would send to float64.
    if (nt_integral(elem) && nt_integral(to_nt(s.dtype))) {
        // Both sides are integers converted exactly: compare values.
        ExactInt v{false, 0, 0};
        if (s.dtype == DType::U8 || s.dtype == DType::U16 || s.dtype == DType::U32 ||
            s.dtype == DType::U64) {
            if (s.u > 0x7FFFFFFFFFFFFFFFu) {
                v.big = true;
                v.u = s.u;
            } else {
                v.i = static_cast<std::int64_t>(s.u);
            }
        } else if (s.dtype == DType::F32 || s.dtype == DType::F64) {
            return false;  // cannot happen: a float operand makes a float loop
        } else {
            v.i = s.i;
        }
        out = native_int_plan(v, elem);
        return true;
    }

    // The scalar as numpy casts it to the loop type.
    double sd;
    switch (s.dtype) {
    case DType::F32: case DType::F64: sd = s.d; break;
    case DType::U8: case DType::U16: case DType::U32: case DType::U64:
        sd = static_cast<double>(s.u);
        break;
    default: sd = static_cast<double>(s.i); break;
    }

    if (cmp == NT::F32) {
        // Loop in float32: the array is float32 or an integer/bool type float32 holds exactly.
        float sf;
        if (s.dtype == DType::F32 || s.dtype == DType::F64) {
            sf = static_cast<float>(s.d);
        } else if (s.dtype == DType::U8 || s.dtype == DType::U16 || s.dtype == DType::U32 ||
                   s.dtype == DType::U64) {
            sf = static_cast<float>(s.u);
        } else {
            sf = static_cast<float>(s.i);
        }
        if (elem == NT::F32) {
            out.kind = PlanKind::Native;
            out.fv = sf;
            return true;
        }
        if (elem == NT::F64 || nt_size(elem) > 2) return false;
        out = plan_from_integral_double(static_cast<double>(sf), elem);
        return true;
    }
    if (cmp != NT::F64) return false;  // float16 loops: not reachable with these operands

    switch (elem) {
    case NT::F64:
        out.kind = PlanKind::Native;
        out.dv = sd;
        return true;
    case NT::F32: {
        // double(x) == sd only where sd is itself a float32 value
        const float f = static_cast<float>(sd);
        if (static_cast<double>(f) == sd) {
            out.kind = PlanKind::Native;
            out.fv = f;
        }
        return true;
    }
    case NT::I64: case NT::U64:
        // Elements above 2**53 round on their way to double; below it the value is exact.
        if (std::fabs(sd) < 9007199254740992.0) {
            out = plan_from_integral_double(sd, elem);
        } else if (std::isfinite(sd)) {
            out.kind = PlanKind::Double;
            out.dv = sd;
        }
        return true;
    default:
        out = plan_from_integral_double(sd, elem);
        return true;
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
// Block kernels: each sets one bit of a per-row code byte; a histogram of the codes then
// yields every count at once.

constexpr std::int64_t kBlock = 2048;

template <class T>
void or_scalar_mask(const char* base, std::int64_t stride, std::int64_t n,
                    const ScalarPlan& plan, std::uint8_t bit, std::uint8_t* code) {
    if (plan.kind == PlanKind::AllFalse) return;
    if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
        if (plan.kind == PlanKind::Double) {
            const double dv = plan.dv;
            for (std::int64_t i = 0; i < n; ++i) {
                code[i] |= static_cast<double>(load<T>(base + i * stride)) == dv ? bit : 0;
            }
            return;
        }
    }
    const T v = plan_value<T>(plan);
    if (stride == static_cast<std::int64_t>(sizeof(T))) {
        if constexpr (std::is_same_v<T, bool>) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(base);
            for (std::int64_t i = 0; i < n; ++i) code[i] |= ((p[i] != 0) == v) ? bit : 0;
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                T x;
                std::memcpy(&x, base + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
                code[i] |= (x == v) ? bit : 0;
            }
        }
    } else {
        for (std::int64_t i = 0; i < n; ++i) code[i] |= (load<T>(base + i * stride) == v) ? bit : 0;
    }
}

template <class T>
void or_same_type_mask(const char* a, std::int64_t sa, const char* b, std::int64_t sb,
                       std::int64_t n, std::uint8_t bit, std::uint8_t* code) {
    constexpr auto w = static_cast<std::int64_t>(sizeof(T));
    if (sa == w && sb == w) {
        if constexpr (std::is_same_v<T, bool>) {
            const auto* pa = reinterpret_cast<const std::uint8_t*>(a);
            const auto* pb = reinterpret_cast<const std::uint8_t*>(b);
            for (std::int64_t i = 0; i < n; ++i) {
                code[i] |= ((pa[i] != 0) == (pb[i] != 0)) ? bit : 0;
            }
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                T x, y;
                std::memcpy(&x, a + i * w, sizeof(T));
                std::memcpy(&y, b + i * w, sizeof(T));
                code[i] |= (x == y) ? bit : 0;
            }
        }
    } else {
        for (std::int64_t i = 0; i < n; ++i) {
            code[i] |= (load<T>(a + i * sa) == load<T>(b + i * sb)) ? bit : 0;
        }
    }
}

// Mixed element types: both sides go through numpy's loop type, either an integer type
// (every value converts exactly, so compare 64-bit images) or a float type (compare doubles;
// a float32 loop only ever sees values float32 holds exactly).
template <class T>
void widen_to_i64(const char* base, std::int64_t stride, std::int64_t n, std::int64_t* out) {
    for (std::int64_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::int64_t>(load<T>(base + i * stride));
    }
}

template <class T>
void widen_to_f64(const char* base, std::int64_t stride, std::int64_t n, double* out) {
    for (std::int64_t i = 0; i < n; ++i) {
        out[i] = static_cast<double>(load<T>(base + i * stride));
    }
}

struct MaskJob {
    enum Kind : std::uint8_t { Scalar_, SameType, MixedInt, MixedSignU64, MixedFloat } kind;
    std::uint8_t bit;
    const Span* a;
    const Span* b;  // pair jobs only
    ScalarPlan plan;
};

struct BlockScratch {
    alignas(64) std::uint8_t code[kBlock];
    alignas(64) unsigned char wa[kBlock * 8];
    alignas(64) unsigned char wb[kBlock * 8];
};

void run_job(const MaskJob& job, std::int64_t start, std::int64_t n, BlockScratch& s) {
    const char* a = job.a->data + start * job.a->stride_bytes;
    const std::int64_t sa = job.a->stride_bytes;
    switch (job.kind) {
    case MaskJob::Scalar_:
        dispatch(job.a->dtype, [&](auto tag) {
            or_scalar_mask<decltype(tag)>(a, sa, n, job.plan, job.bit, s.code);
        });
        return;
    case MaskJob::SameType: {
        const char* b = job.b->data + start * job.b->stride_bytes;
        dispatch(job.a->dtype, [&](auto tag) {
            or_same_type_mask<decltype(tag)>(a, sa, b, job.b->stride_bytes, n, job.bit,
                                             s.code);
        });
        return;
    }
    case MaskJob::MixedInt:
    case MaskJob::MixedSignU64: {
        // 64-bit images of exact values; they only collide between a negative signed value
        // and a uint64 at or above 2**63, which the sign test separates.
        const char* b = job.b->data + start * job.b->stride_bytes;
        auto* xa = reinterpret_cast<std::int64_t*>(s.wa);
        auto* xb = reinterpret_cast<std::int64_t*>(s.wb);
        dispatch(job.a->dtype, [&](auto tag) { widen_to_i64<decltype(tag)>(a, sa, n, xa); });
        dispatch(job.b->dtype, [&](auto tag) {
            widen_to_i64<decltype(tag)>(b, job.b->stride_bytes, n, xb);
        });
        if (job.kind == MaskJob::MixedInt) {
            for (std::int64_t i = 0; i < n; ++i) s.code[i] |= (xa[i] == xb[i]) ? job.bit : 0;
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                s.code[i] |= (xa[i] == xb[i] && xa[i] >= 0) ? job.bit : 0;
            }
        }
        return;
    }
    case MaskJob::MixedFloat: {
        const char* b = job.b->data + start * job.b->stride_bytes;
        auto* xa = reinterpret_cast<double*>(s.wa);
        auto* xb = reinterpret_cast<double*>(s.wb);
        dispatch(job.a->dtype, [&](auto tag) { widen_to_f64<decltype(tag)>(a, sa, n, xa); });
        dispatch(job.b->dtype, [&](auto tag) {
            widen_to_f64<decltype(tag)>(b, job.b->stride_bytes, n, xb);
        });
        for (std::int64_t i = 0; i < n; ++i) s.code[i] |= (xa[i] == xb[i]) ? job.bit : 0;
        return;
    }
    }
}

MaskJob scalar_job(const Span& a, const Scalar& v, std::uint8_t bit, bool& ok) {
    MaskJob j{MaskJob::Scalar_, bit, &a, nullptr, {}};
    if (!make_plan(a.dtype, v, j.plan)) ok = false;
    return j;
}

MaskJob pair_job(const Span& a, const Span& b, std::uint8_t bit) {
    MaskJob j{MaskJob::SameType, bit, &a, &b, {}};
    if (a.dtype != b.dtype) {
        const NT ta = to_nt(a.dtype), tb = to_nt(b.dtype);
        // integer pairs compare exactly, uint64 with a signed type included
        if (nt_integral(ta) && nt_integral(tb)) {
            const bool sign_mix = (ta == NT::U64 && nt_signed(tb)) ||
                                  (tb == NT::U64 && nt_signed(ta));
            j.kind = sign_mix ? MaskJob::MixedSignU64 : MaskJob::MixedInt;
        } else {
            j.kind = MaskJob::MixedFloat;
        }
    }
    return j;
}

// Histogram of 6-bit row codes; four interleaved tables keep consecutive equal codes from
// serialising on one counter.
using Histogram = std::array<std::int64_t, 64>;

void accumulate(const std::uint8_t* code, std::int64_t n, std::uint32_t (&h)[4][64]) {
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++h[0][code[i]];
        ++h[1][code[i + 1]];
        ++h[2][code[i + 2]];
        ++h[3][code[i + 3]];
    }
    for (; i < n; ++i) ++h[0][code[i]];
}

Histogram run_jobs(const MaskJob* jobs, int njobs, std::int64_t rows) {
    Histogram total{};
    BlockScratch scratch;
    std::uint32_t h[4][64] = {};
    std::int64_t since_flush = 0;
    auto flush = [&] {
        for (int c = 0; c < 64; ++c) {
            total[c] += std::int64_t{h[0][c]} + h[1][c] + h[2][c] + h[3][c];
        }
        std::memset(h, 0, sizeof(h));
        since_flush = 0;
    };
    for (std::int64_t start = 0; start < rows; start += kBlock) {
        const std::int64_t n = std::min(kBlock, rows - start);
        std::memset(scratch.code, 0, static_cast<std::size_t>(n));
        for (int j = 0; j < njobs; ++j) run_job(jobs[j], start, n, scratch);
        accumulate(scratch.code, n, h);
        since_flush += n;
        if (since_flush >= (std::int64_t{1} << 31)) flush();
    }
    flush();
    return total;
}

Status check_lengths(std::int64_t a, std::int64_t b) {
    if (a == b) return Status::Ok;
    if (a == 1 || b == 1) return Status::Unsupported;  // numpy would broadcast
    return Status::LengthMismatch;
}

constexpr std::uint8_t kEq = 1, kLabelPos = 2, kLabelNeg = 4, kPredPos = 8, kPriv = 16,
                       kUnpriv = 32;

void add_code(ConfusionCounts& c, int code, std::int64_t count) {
    c.rows += count;
    if (code & kEq) c.correct += count;
    if (code & kLabelPos) c.label_pos += count;
    if ((code & kEq) && (code & kLabelPos)) c.true_pos += count;
    if (code & kLabelNeg) c.label_neg += count;
    if ((code & kEq) && (code & kLabelNeg)) c.true_neg += count;
    if (code & kPredPos) c.pred_pos += count;
}

}  // namespace

ConfusionResult confusion_counts(const Span& pred, const Span& label, const Scalar& pos,
                                 const Scalar& neg) {
    ConfusionResult r;
    r.status = check_lengths(pred.size, label.size);
    if (r.status != Status::Ok) return r;
    bool ok = true;
    const MaskJob jobs[] = {
        pair_job(pred, label, kEq),
        scalar_job(label, pos, kLabelPos, ok),
        scalar_job(label, neg, kLabelNeg, ok),
        scalar_job(pred, pos, kPredPos, ok),
    };
    if (!ok) {
        r.status = Status::Unsupported;
        return r;
    }
    const Histogram h = run_jobs(jobs, 4, label.size);
    for (int c = 0; c < 64; ++c) add_code(r.counts, c, h[c]);
    return r;
}

GroupConfusionResult group_confusion_counts(const Span& pred, const Span& label,
                                            const Span& protected_attr, const Scalar& pos,
                                            const Scalar& neg, const Scalar& priv,
                                            const Scalar& unpriv) {
    GroupConfusionResult r;
    r.status = check_lengths(pred.size, label.size);
    if (r.status == Status::Ok) r.status = check_lengths(label.size, protected_attr.size);
    if (r.status == Status::Ok) r.status = check_lengths(pred.size, protected_attr.size);
    if (r.status != Status::Ok) return r;
    bool ok = true;
    const MaskJob jobs[] = {
        pair_job(pred, label, kEq),
        scalar_job(label, pos, kLabelPos, ok),
        scalar_job(label, neg, kLabelNeg, ok),
        scalar_job(pred, pos, kPredPos, ok),
        scalar_job(protected_attr, priv, kPriv, ok),
        scalar_job(protected_attr, unpriv, kUnpriv, ok),
    };
    if (!ok) {
        r.status = Status::Unsupported;
        return r;
    }
    const Histogram h = run_jobs(jobs, 6, label.size);
    for (int c = 0; c < 64; ++c) {
        if (h[c] == 0) continue;
        add_code(r.all, c, h[c]);
        if (c & kPriv) add_code(r.priv, c, h[c]);
        if (c & kUnpriv) add_code(r.unpriv, c, h[c]);
    }
    return r;
}

ChangeResult predictions_changed_counts(const Span& predi, const Span& predf,
                                        const Scalar& pos, const Scalar& neg) {
    constexpr std::uint8_t kIPos = 1, kINeg = 2, kFPos = 4, kFNeg = 8;
    ChangeResult r;
    r.status = check_lengths(predi.size, predf.size);
    if (r.status != Status::Ok) return r;
    bool ok = true;
    const MaskJob jobs[] = {
        scalar_job(predi, pos, kIPos, ok),
        scalar_job(predi, neg, kINeg, ok),
        scalar_job(predf, pos, kFPos, ok),
        scalar_job(predf, neg, kFNeg, ok),
    };
    if (!ok) {
        r.status = Status::Unsupported;
        return r;
    }
    const Histogram h = run_jobs(jobs, 4, predi.size);
    ChangeCounts& c = r.counts;
    for (int code = 0; code < 16; ++code) {
        const std::int64_t k = h[code];
        if ((code & kIPos) && (code & kFNeg)) c.pos_to_neg += k;
        if ((code & kINeg) && (code & kFPos)) c.neg_to_pos += k;
        if (code & kFPos) c.final_pos += k;
        if (code & kIPos) c.initial_pos += k;
        if (code & kFNeg) c.final_neg += k;
        if (code & kINeg) c.initial_neg += k;
    }
    return r;
}

bool scalar_comparison_supported(DType array, const Scalar& s) {
    ScalarPlan p;
    return make_plan(array, s, p);
}

}  // namespace vorn::kernels
