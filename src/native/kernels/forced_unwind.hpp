// A forced unwind (pthread_exit, pthread_cancel: the thread is ending) is no
// error to handle, yet libstdc++ hands it to a `catch (...)`, and a handler
// that does not rethrow it ends the process. A handler that swallows what it
// catches is written `try { ... } VORN_CATCH_ALL { ... }`, which lets a forced
// unwind pass; one that cleans up and rethrows is a plain `catch (...)`, so
// that its cleanup runs for every exception.
#pragma once

#include <exception>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define VORN_CATCH_ALL              \
    catch (abi::__forced_unwind&) { \
        throw;                      \
    }                               \
    catch (...)
#else
// libc++abi has no such type, nor can it rethrow a forced unwind (its rethrow
// begins an ordinary unwind, which no frame catches). The one forced unwind
// the package meets, the interpreter ending a thread at exit, stops in the
// package's first frame before any handler of it runs (py/thread_exit.cpp).
#define VORN_CATCH_ALL catch (...)
#endif
