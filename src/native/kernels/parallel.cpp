#include "parallel.hpp"

#include "forced_unwind.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorn::kernels {
namespace {

constexpr int kMaxThreads = 256;
// Polls of a closed gate before a worker sleeps: phases are short, and a
// sleeping thread is slow to wake on a busy machine.
constexpr int kSpins = 1000;

int cpus_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// The workers of one run. A phase's gate opens when its last task has finished
// and its `then` has run: whoever finishes that task opens it, so no worker
// waits for a thread that has not started yet.
class Team {
public:
    explicit Team(const std::vector<Phase>& phases) : phases_(phases), gates_(phases.size()) {}

    // Takes tasks phase by phase; returns once the last gate is open.
    void work(int worker) {
        for (size_t p = 0; p < phases_.size(); ++p) {
            const Phase& phase = phases_[p];
            Gate& gate = gates_[p];
            const std::int64_t tasks = std::max<std::int64_t>(phase.tasks, 1);  // an empty phase still runs `then`
            for (std::int64_t t; (t = gate.next.fetch_add(1)) < tasks;) {
                if (t < phase.tasks && !failed_.load()) {
                    try {
                        phase.body(t, worker);
                    } VORN_CATCH_ALL {
                        fail(std::current_exception());
                    }
                }
                if (gate.done.fetch_add(1) + 1 == tasks) open(p);
            }
            wait(gate);
        }
    }

    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Gate {
        std::atomic<std::int64_t> next{0}, done{0};
        std::atomic<bool> open{false};
    };

    void fail(std::exception_ptr e) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!error_) error_ = std::move(e);
        failed_ = true;
    }

    void open(size_t p) {
        if (!failed_.load() && phases_[p].then) {
            try {
                phases_[p].then();
            } VORN_CATCH_ALL {
                fail(std::current_exception());
            }
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            gates_[p].open = true;
        }
        opened_.notify_all();
    }

    void wait(Gate& gate) {
        for (int i = 0; i < kSpins; ++i) {
            if (gate.open.load()) return;
            relax();
        }
        std::unique_lock<std::mutex> hold(lock_);
        opened_.wait(hold, [&] { return gate.open.load(); });
    }

    const std::vector<Phase>& phases_;
    std::vector<Gate> gates_;
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
    std::mutex lock_;
    std::condition_variable opened_;
};

// Threads that wait for a team to join. One run at a time has the pool.
class Pool {
public:
    void run(Team& team, int threads) {
        std::unique_lock<std::mutex> hold(lock_);
        if (busy_ || stopping_ || threads <= 1) {
            hold.unlock();
            team.work(0);
            return;
        }
        busy_ = true;
        while (static_cast<int>(threads_.size()) < threads - 1) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones there share the tasks
            }
        }
        job_ = &team;
        wanted_ = std::min(threads, static_cast<int>(threads_.size()) + 1);
        next_id_ = 1;
        hold.unlock();
        wake_.notify_all();
        team.work(0);
        hold.lock();
        job_ = nullptr;  // threads not yet woken stay out of this team
        idle_.wait(hold, [&] { return active_ == 0; });
        busy_ = false;
    }

    // At exit: the idle threads end and are joined (a run still going keeps its own).
    void stop() {
        std::vector<std::thread> ending;
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
            if (busy_) return;
            ending.swap(threads_);
        }
        wake_.notify_all();
        for (std::thread& t : ending) t.join();
    }

private:
    void serve() {
        // signals are the interpreter's main thread's business
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return stopping_ || (job_ && next_id_ < wanted_); });
            if (stopping_) return;
            Team* team = job_;
            const int id = next_id_++;
            ++active_;
            hold.unlock();
            team->work(id);
            hold.lock();
            if (--active_ == 0) idle_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::vector<std::thread> threads_;
    Team* job_ = nullptr;
    int wanted_ = 0, next_id_ = 0, active_ = 0;
    bool busy_ = false, stopping_ = false;
};

// The process's pool, made on first use and never freed (its threads may
// outlive static destructors). A forked child has none of the parent's
// threads: it forgets the parent's pool, whose lock may even be held.
std::atomic<Pool*> the_pool{nullptr};

Pool& pool() {
    static const bool hooked = [] {
        pthread_atfork(nullptr, nullptr, [] { the_pool.store(nullptr); });
        std::atexit([] {
            if (Pool* p = the_pool.load()) p->stop();
        });
        return true;
    }();
    (void)hooked;
    Pool* p = the_pool.load();
    if (p) return *p;
    auto made = std::make_unique<Pool>();
    if (the_pool.compare_exchange_strong(p, made.get())) return *made.release();
    return *p;  // another thread made it first
}

}  // namespace

int thread_limit() {
    if (const char* text = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(text, &end, 10);  // leading blanks skipped
        const bool digits = end != text;
        while (std::isspace(static_cast<unsigned char>(*end))) ++end;
        // the first entry of a nested list ("4,2") is the outer level's count
        if (digits && (*end == '\0' || *end == ',') && errno == 0 && n > 0)
            return static_cast<int>(std::min<long>(n, kMaxThreads));
    }
    return std::min(cpus_available(), kMaxThreads);
}

int threads_for(std::int64_t values, int limit) {
    return static_cast<int>(std::clamp<std::int64_t>(values / kGrain, 1, std::clamp(limit, 1, kMaxThreads)));
}

void parallel_phases(int threads, const std::vector<Phase>& phases) {
    Team team(phases);
    std::int64_t most = 0;
    for (const Phase& p : phases) most = std::max(most, p.tasks);
    const auto workers = std::min<std::int64_t>(std::clamp(threads, 1, kMaxThreads), std::max<std::int64_t>(most, 1));
    pool().run(team, static_cast<int>(workers));
    team.rethrow();
}

void parallel_for(std::int64_t tasks, int threads, const std::function<void(std::int64_t, int)>& body) {
    parallel_phases(threads, {Phase{tasks, body, nullptr}});
}

void parallel_blocks(std::int64_t n, std::int64_t width, int limit,
                     const std::function<void(std::int64_t, std::int64_t)>& body) {
    const std::int64_t block = std::max<std::int64_t>(1, kGrain / std::max<std::int64_t>(width, 1));
    const int threads = threads_for(n * std::max<std::int64_t>(width, 1), limit);
    const std::int64_t tasks = (n + block - 1) / block;
    if (tasks <= 1 || threads <= 1) {  // one thread: no hand-off at all
        for (std::int64_t first = 0; first < n; first += block) body(first, std::min(n, first + block));
        return;
    }
    parallel_for(tasks, threads, [&](std::int64_t t, int) { body(t * block, std::min(n, (t + 1) * block)); });
}

}  // namespace vorn::kernels
