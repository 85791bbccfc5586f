#pragma once

// Kernels with an AVX2 copy (a function marked target("avx2") with its work
// inlined into it) pick that copy at run time where the processor has it.

#if defined(__GNUC__) && defined(__x86_64__) && !defined(VORN_KERNELS_NO_DISPATCH)
#define VORN_X86_DISPATCH 1
#else
#define VORN_X86_DISPATCH 0
#endif

namespace vorn::kernels {

#if VORN_X86_DISPATCH
// AVX2 and POPCNT (the counting kernel's bit planes use both), checked once
inline bool has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    }();
    return has;
}
#endif

}  // namespace vorn::kernels
