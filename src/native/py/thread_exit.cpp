// How a thread that the interpreter ends leaves the package's frames.
//
// CPython 3.11-3.13 end a daemon thread that asks for the interpreter lock once
// finalization has begun with pthread_exit: a forced unwind of the thread's
// stack, which would run the destructors of the frames it passes. Those touch
// Python objects without the lock while the interpreter is torn down, and end
// the process in a noexcept one (a lock taken back in a destructor). The
// thread stays in the first frame of the package it reaches instead, blocked
// until the process ends: what it holds is never let go, as for a thread in C
// code, whose frames such an unwind leaves as they are.
//
// The package's frames reach the C++ runtime's personality routines through
// the routines below: the linker's --wrap (CMakeLists.txt) points every
// reference of the package's unwind tables at __wrap_<name> and gives
// __real_<name> the runtime's own, shared or linked in statically alike. Built
// where the linker and runtime were tested with it (CMakeLists.txt).
#include <Python.h>

#include <pthread.h>
#include <unistd.h>
#include <unwind.h>

#include <csignal>

using Personality = _Unwind_Reason_Code(int, _Unwind_Action, _Unwind_Exception_Class, _Unwind_Exception*,
                                        _Unwind_Context*);

extern "C" {
Personality __real___gxx_personality_v0, __real___gcc_personality_v0;
}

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

_Unwind_Reason_Code personality(Personality* runtime, int version, _Unwind_Action actions,
                                _Unwind_Exception_Class exception_class, _Unwind_Exception* exception,
                                _Unwind_Context* context) {
    if ((actions & _UA_FORCE_UNWIND) != 0 && finalizing()) park();
    return runtime(version, actions, exception_class, exception, context);
}

}  // namespace
}  // namespace vorn::detail

// C++'s routine, and C's, which the compiler names for some cold parts of
// functions split off by the optimiser. (`used`: the optimiser names the C one
// while it links, after it would have dropped an unused definition.)
extern "C" [[gnu::used]] _Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                                         _Unwind_Exception_Class exception_class,
                                                                         _Unwind_Exception* exception,
                                                                         _Unwind_Context* context) {
    return vorn::detail::personality(__real___gxx_personality_v0, version, actions, exception_class, exception,
                                     context);
}

extern "C" [[gnu::used]] _Unwind_Reason_Code __wrap___gcc_personality_v0(int version, _Unwind_Action actions,
                                                                         _Unwind_Exception_Class exception_class,
                                                                         _Unwind_Exception* exception,
                                                                         _Unwind_Context* context) {
    return vorn::detail::personality(__real___gcc_personality_v0, version, actions, exception_class, exception,
                                     context);
}
