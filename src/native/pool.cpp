// vorn_core._pool (private, for the tests): the kernels' thread pool
// (kernels/parallel.hpp) reached directly, with tasks that record where and
// when they ran; and how the package was built.
#include "py/binding.hpp"
#include "py/unlocked.hpp"

#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

namespace kn = vorn::kernels;

// Phase 0's tasks wait for release() while `holding` says one of them waits.
std::atomic<bool> holding{false}, released{false};

VORN_SIGNATURE(RunArgs, (phases), (threads), (fail, .none()), (nested, .d(py::bool_(false))),
               (hold, .d(py::bool_(false))), (sleep, .d(py::float_(0.0))));

// What one run saw: per phase, the worker of each task (-1: not run), the
// phases whose `then` had run when each task began, whether its own `then`
// ran; and the error the run ended with.
struct Record {
    std::vector<std::vector<int>> workers, thens_seen;
    std::vector<std::vector<std::vector<int>>> nested;  // inner workers per task
    std::vector<std::atomic<bool>> then_ran;
    std::atomic<int> thens{0};
    explicit Record(const std::vector<std::int64_t>& tasks) : then_ran(tasks.size()) {
        for (std::int64_t n : tasks) {
            workers.emplace_back(n, -1);
            thens_seen.emplace_back(n, -1);
            nested.emplace_back(n);
        }
    }
};

py::object run(Args& a) {
    using A = RunArgs;
    std::vector<std::int64_t> tasks;
    for (py::handle n : a[A::phases]) tasks.push_back(py::cast<std::int64_t>(n));
    const int threads = py::cast<int>(a[A::threads]);
    std::int64_t fail_phase = -1, fail_task = -2;  // task -1: the phase's `then`
    if (!a[A::fail].is_none()) {
        py::tuple at(a.obj(A::fail));
        fail_phase = py::cast<std::int64_t>(at[0]), fail_task = py::cast<std::int64_t>(at[1]);
    }
    const bool nested = truth(a[A::nested]), hold = truth(a[A::hold]);
    const auto pause = std::chrono::duration<double>(py::cast<double>(a[A::sleep]));
    holding = false, released = false;

    Record r(tasks);
    std::vector<kn::Phase> phases;
    for (std::size_t p = 0; p < tasks.size(); ++p) {
        const auto at = static_cast<std::int64_t>(p);
        phases.push_back(kn::Phase{tasks[p],
                                   [&, p, at](std::int64_t t, int worker) {
                                       r.thens_seen[p][t] = r.thens.load();
                                       r.workers[p][t] = worker;
                                       if (hold && p == 0) {
                                           holding = true;
                                           while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       }
                                       std::this_thread::sleep_for(pause);
                                       if (nested) {
                                           std::vector<int> inner(4, -1);
                                           kn::parallel_for(4, threads, [&](std::int64_t u, int w) { inner[u] = w; });
                                           r.nested[p][t] = inner;
                                       }
                                       if (at == fail_phase && t == fail_task)
                                           throw std::runtime_error("task " + std::to_string(t) + " of phase " +
                                                                    std::to_string(p));
                                   },
                                   [&, p, at] {
                                       r.then_ran[p] = true;
                                       ++r.thens;
                                       if (at == fail_phase && fail_task == -1)
                                           throw std::runtime_error("then of phase " + std::to_string(p));
                                   }});
    }
    std::string error;
    try {
        unlocked(kn::kGrain, [&] { kn::parallel_phases(threads, phases); });
    } catch (const std::runtime_error& e) {
        error = e.what();
    }

    py::dict out;
    py::list workers, seen, ran, inner;
    for (std::size_t p = 0; p < tasks.size(); ++p) {
        workers.append(py::cast(r.workers[p]));
        seen.append(py::cast(r.thens_seen[p]));
        ran.append(py::bool_(r.then_ran[p].load()));
        inner.append(py::cast(r.nested[p]));
    }
    out["workers"] = workers;
    out["thens_seen"] = seen;
    out["then_ran"] = ran;
    out["nested"] = inner;
    out["error"] = error.empty() ? py::object(py::none()) : py::object(py::str(error));
    return out;
}

// How the package was built, for tests whose outcome depends on it: the C++
// runtime (libc++abi cannot rethrow a forced unwind), and whether the
// sanitizers are in (a debug build's pybind11 checks the lock on each release).
constexpr const char* cxx_runtime() {
#if defined(_LIBCPP_VERSION)
    return "libc++";
#elif defined(__GLIBCXX__)
    return "libstdc++";
#else
    return "other";
#endif
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void body(py::module_ m) {
    m.attr("cxx_runtime") = py::str(cxx_runtime());
    m.attr("sanitized") = py::bool_(kSanitized);
    def(m, {.name = "thread_limit",
            .doc = R"(The kernels' thread limit as OMP_NUM_THREADS and the CPUs give it now.)",
            .impl = [](Args&) -> py::object { return py::int_(kn::thread_limit()); }});
    def(m, {.name = "run",
            .doc = R"(Run phases of the given task counts on at most `threads` threads, without the lock.

`fail`: (phase, task) raises in that task, (phase, -1) in that phase's `then`.
`nested`: each task makes a call of four tasks of its own. `hold`: phase 0's
tasks wait for release(). `sleep`: seconds each task takes. Returns what the
tasks saw (see Record).)",
            .params = RunArgs::params(m),
            .impl = run});
    def(m, {.name = "holding", .doc = R"(Whether a task of a held run waits.)", .impl = [](Args&) -> py::object {
                return py::bool_(holding.load());
            }});
    def(m, {.name = "release", .doc = R"(Let the held run's tasks go on.)", .impl = [](Args&) -> py::object {
                released = true;
                return py::none();
            }});
}

ModuleRegistrar reg("vorn_core._pool", body);

}  // namespace
}  // namespace vorn
