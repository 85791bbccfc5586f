// Independent tasks of one kernel call spread over a small pool of native
// threads.
//
// The pool's threads are started on first use and then wait for work; the
// caller works on its own tasks too and returns once they are all done, never
// waiting for a thread that has not yet been scheduled. A kernel call made
// while another one has the pool runs on the caller's thread alone. At exit
// the idle threads are stopped and joined; a child process made by fork
// starts with no pool and makes its own when it needs one.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vorn::kernels {

// How many threads a kernel call may use: OMP_NUM_THREADS read as OpenMP
// runtimes read it (a positive count, blanks around it allowed; of a nested
// list such as "4,2" the first entry), else the number of CPUs this process may
// run on (its affinity mask). Reads the environment: call it while holding the
// interpreter lock, which guards os.environ's changes to it.
int thread_limit();

// The one grain of the kernels' threading, in values read or written: a thread,
// and a task handed to one, get at least this much work; on less, starting a
// thread and waiting for it costs more than it saves.
constexpr std::int64_t kGrain = std::int64_t{1} << 16;

// Threads for `values` of work: one per kGrain, at least one, at most `limit`
// (thread_limit()).
int threads_for(std::int64_t values, int limit);

// One step of a parallel run: body(task, worker) for every task in [0, tasks),
// then `then` once, on one thread, after the last of them has finished.
struct Phase {
    std::int64_t tasks = 0;
    std::function<void(std::int64_t task, int worker)> body;
    std::function<void()> then;
};

// Runs the phases in order on at most `threads` threads, the calling thread
// included (worker 0); worker numbers are below `threads`, and one worker runs
// one task at a time, so per-worker scratch needs no lock. Tasks are handed out
// in order as workers come free; a phase's tasks start once the previous
// phase's `then` has run. The first exception a task or a `then` throws ends
// the run (no further task starts) and is rethrown here.
void parallel_phases(int threads, const std::vector<Phase>& phases);

// One phase.
void parallel_for(std::int64_t tasks, int threads, const std::function<void(std::int64_t task, int worker)>& body);

// body(first, end) for blocks [first, end) of the rows [0, n), one block per
// task, for rows of `width` values each whose results are their own: blocks of
// kGrain values, on threads_for(n * width, limit) threads.
void parallel_blocks(std::int64_t n, std::int64_t width, int limit,
                     const std::function<void(std::int64_t first, std::int64_t end)>& body);

}  // namespace vorn::kernels
