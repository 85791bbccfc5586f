#include "distinct.hpp"

#include <cmath>
#include <cstring>
#include <vector>

namespace vorn::kernels {
namespace {

inline uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

inline uint64_t float_key(double v) {
    if (std::isnan(v)) return 0x7ff8000000000000ULL;
    if (v == 0.0) v = 0.0;  // folds -0.0
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

template <class Load>
int64_t count(const char* base, int64_t n, int64_t stride, int64_t limit, Load load) {
    if (limit <= 0) return 0;
    size_t cap = 16;
    while (cap < (size_t)limit * 2) cap <<= 1;
    std::vector<uint64_t> keys(cap);
    std::vector<uint8_t> used(cap, 0);
    const size_t mask = cap - 1;
    int64_t distinct = 0;
    for (int64_t i = 0; i < n; ++i) {
        uint64_t k = load(base + i * stride);
        size_t h = mix(k) & mask;
        while (used[h] && keys[h] != k) h = (h + 1) & mask;
        if (used[h]) continue;
        used[h] = 1;
        keys[h] = k;
        if (++distinct >= limit) break;
    }
    return distinct;
}

template <class T>
uint64_t load_signed(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return (uint64_t)(int64_t)v;
}

template <class T>
uint64_t load_float(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return float_key((double)v);
}

}  // namespace

int64_t count_distinct_upto(const char* base, int64_t n, int64_t stride, NumKind kind, int itemsize,
                            int64_t limit) {
    if (kind == NumKind::Signed) {
        switch (itemsize) {
            case 1: return count(base, n, stride, limit, load_signed<int8_t>);
            case 2: return count(base, n, stride, limit, load_signed<int16_t>);
            case 4: return count(base, n, stride, limit, load_signed<int32_t>);
            case 8: return count(base, n, stride, limit, load_signed<int64_t>);
        }
    } else {
        switch (itemsize) {
            case 4: return count(base, n, stride, limit, load_float<float>);
            case 8: return count(base, n, stride, limit, load_float<double>);
        }
    }
    return -1;  // not a supported element type
}

}  // namespace vorn::kernels
