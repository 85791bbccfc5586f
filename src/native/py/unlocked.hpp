// Native work run without the interpreter lock: the one way the bindings let go
// of it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <type_traits>

#include "../kernels/parallel.hpp"

namespace vorn {

// f() without the interpreter lock when it reads or writes `values` values, at
// least kernels::kGrain (below that, letting go costs more than it frees: f()
// runs with the lock). An f that takes an int is given the thread limit
// (kernels::thread_limit(), read here with the lock) for the kernel it calls.
// f must not touch a Python object: read what it needs before, make the
// results' objects after. The lock is taken back on the way out, on a return
// and on an exception alike. Once finalization has begun the interpreter ends
// any other thread that asks for it; such a thread stays where it asked,
// blocked until the process ends (the package's personality routine,
// thread_exit.cpp).
template <class F>
decltype(auto) unlocked(std::int64_t values, F&& f) {
    if constexpr (std::is_invocable_v<F&, int>) {
        const int limit = kernels::thread_limit();
        return unlocked(values, [&]() -> decltype(auto) { return f(limit); });
    } else {
        if (values < kernels::kGrain) return f();
        struct Relock {
            PyThreadState* state;
            ~Relock() { PyEval_RestoreThread(state); }
        } relock{PyEval_SaveThread()};
        return f();
    }
}

}  // namespace vorn
