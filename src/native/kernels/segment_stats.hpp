// Per-segment group volumes and Pearson correlations over row masks.
//
// For every segment (a boolean mask over the rows) the kernel counts the rows and the four
// group-and-outcome volumes, and correlates every feature column
//   - with the protected values over the segment's rows,
//   - with the labels over the segment's privileged rows and over its unprivileged rows,
// each as numpy.corrcoef(a, b)[0][1] computes it (float64 throughout, the same operation
// order after the sums, clipped to [-1, 1]). Sums are blocked, so values agree with numpy's
// to about 1e-13; callers settle values that meet a threshold through numpy itself.
//
// Segments that share no row form a family; each family is read in two passes over the
// rows (sums and means, then centred products), whatever the number of its segments.
#pragma once

#include <cstdint>
#include <vector>

#include "span.hpp"

namespace vorn::kernels {

enum class CorrStatus : std::uint8_t {
    Value,      // `value` holds the correlation
    Undefined,  // numpy gives NaN for certain: fewer than two rows, or a constant side whose
                // mean is exact, so every deviation is zero
    AskNumpy,   // not decided here (non-finite inputs, a constant whose mean may round,
                // underflowing variances): compute it with numpy
};

struct Corr {
    double value = 0.0;
    CorrStatus status = CorrStatus::AskNumpy;
};

struct SegmentStatsInput {
    std::int64_t rows = 0;
    std::vector<Span> features;  // one column per feature, each `rows` long
    // Bool spans, `rows` long: label == positive, label == negative, protected == privileged,
    // protected == unprivileged (the caller's own element-wise comparisons).
    Span label_pos, label_neg, is_priv, is_unpriv;
    const Span* protected_values = nullptr;  // numeric; null: proxy correlations AskNumpy
    const Span* label = nullptr;             // numeric; null: group correlations AskNumpy
    std::vector<Span> masks;                 // Bool spans, `rows` long, one per segment
};

struct SegmentStats {
    std::int64_t volume = 0;  // rows of the segment
    std::int64_t priv_pos = 0, priv_neg = 0, unpriv_pos = 0, unpriv_neg = 0;
    std::vector<Corr> proxy;        // feature against the protected values, segment rows
    std::vector<Corr> corr_priv;    // feature against the labels, privileged rows
    std::vector<Corr> corr_unpriv;  // feature against the labels, unprivileged rows
};

// One result per mask, in mask order. Every span must be `rows` long (the caller checks).
// Blocks of rows are read on at most `threads` threads (kernels/parallel.hpp); the results
// do not depend on the number.
std::vector<SegmentStats> segment_stats(const SegmentStatsInput& in, int threads = 1);

}  // namespace vorn::kernels
