/*
 * Counts the distinct values of a column up to a limit. Each element becomes a 64-bit key and goes
 * into an open-addressed hash table sized from the limit. Floats key on their bits, with NaNs and
 * signed zeros folded; signed integers key on their int64 value; other types give -1.
 */
#include "distinct.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace vorn::kernels {
namespace {

inline uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Every NaN maps to one key and -0.0 to the key of 0.0. Other doubles keep their bits, which
// differ exactly when their values differ, and a float32 widens to double exactly.
inline uint64_t float_key(double v) {
    if (std::isnan(v)) return 0x7ff8000000000000ULL;
    if (v == 0.0) v = 0.0;  // folds -0.0
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

template <class Key>
std::int64_t count(const Span& column, std::int64_t limit, Key key) {
    if (limit <= 0) return 0;
    // Capacity is the smallest power of two, at least 16, that reaches 2 * limit (limit 20 gives
    // 64). At most `limit` keys are stored, so the table stays at most half full and a probe
    // always ends.
    size_t cap = 16;
    while (cap < (size_t)limit * 2) cap <<= 1;
    std::vector<uint64_t> keys(cap);
    std::vector<uint8_t> used(cap, 0);
    const size_t mask = cap - 1;
    std::int64_t distinct = 0;
    for (std::int64_t i = 0; i < column.size; ++i) {
        uint64_t k = key(column.data + i * column.stride_bytes);
        size_t h = mix(k) & mask;
        while (used[h] && keys[h] != k) h = (h + 1) & mask;
        if (used[h]) continue;
        used[h] = 1;
        keys[h] = k;
        if (++distinct >= limit) break;
    }
    return distinct;
}

}  // namespace

std::int64_t count_distinct_upto(const Span& column, std::int64_t limit) {
    return detail::dispatch(column.dtype, [&](auto zero) -> std::int64_t {
        using T = decltype(zero);
        if constexpr (std::is_floating_point_v<T>) {
            return count(column, limit, [](const char* p) { return float_key((double)detail::load<T>(p)); });
        } else if constexpr (std::is_signed_v<T> && !std::is_same_v<T, bool>) {
            return count(column, limit, [](const char* p) { return (uint64_t)(int64_t)detail::load<T>(p); });
        } else {
            return -1;  // bool and unsigned: counted by numpy
        }
    });
}

}  // namespace vorn::kernels
