// How a thread that the interpreter ends leaves the package's frames.
#include <Python.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#include <unwind.h>

#include <csignal>
#include <cstdlib>

namespace vorn::detail {
namespace {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The thread waits for the process to end, with no signal delivered to it:
// those are the main thread's.
[[noreturn]] void park() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

using Personality = _Unwind_Reason_Code (*)(int, _Unwind_Action, _Unwind_Exception_Class, _Unwind_Exception*,
                                            _Unwind_Context*);

// The runtime's routine of that name, which the package's stands in front of.
Personality runtime_routine(const char* name) {
    auto found = reinterpret_cast<Personality>(dlsym(RTLD_NEXT, name));
    if (!found) std::abort();
    return found;
}

_Unwind_Reason_Code personality(Personality runtime, int version, _Unwind_Action actions,
                                _Unwind_Exception_Class exception_class, _Unwind_Exception* exception,
                                _Unwind_Context* context) {
    if ((actions & _UA_FORCE_UNWIND) != 0 && finalizing()) park();
    return runtime(version, actions, exception_class, exception, context);
}

}  // namespace
}  // namespace vorn::detail

// The personality routines of the package's frames (the names the compiler
// gives its unwind tables: C++'s, and C's for some cold parts of functions
// split off by the optimiser), resolved within this shared object: the
// runtime's, except during finalization for a forced unwind, the way the
// interpreter ends a thread that asks for the lock then (pthread_exit). That
// unwind would run the destructors of the frames it passes, which touch Python
// objects without the lock while the interpreter is torn down, and end the
// process in a noexcept one (a lock taken back in a destructor). The thread
// stays in the first frame of the package it reaches instead, blocked until
// the process ends: what it holds is never let go, as for a thread in C code,
// whose frames such an unwind leaves as they are. (`used`: the optimiser names
// the C one while it links, after it would have dropped an unused definition.)
extern "C" [[gnu::used]] _Unwind_Reason_Code __gxx_personality_v0(int version, _Unwind_Action actions,
                                                                  _Unwind_Exception_Class exception_class,
                                                                  _Unwind_Exception* exception,
                                                                  _Unwind_Context* context) {
    static const auto runtime = vorn::detail::runtime_routine("__gxx_personality_v0");
    return vorn::detail::personality(runtime, version, actions, exception_class, exception, context);
}

extern "C" [[gnu::used]] _Unwind_Reason_Code __gcc_personality_v0(int version, _Unwind_Action actions,
                                                                  _Unwind_Exception_Class exception_class,
                                                                  _Unwind_Exception* exception,
                                                                  _Unwind_Context* context) {
    static const auto runtime = vorn::detail::runtime_routine("__gcc_personality_v0");
    return vorn::detail::personality(runtime, version, actions, exception_class, exception, context);
}
