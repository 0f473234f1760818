#include "threads/bands.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qelto::threads {

namespace {

// ---- Waiting ----------------------------------------------------------------
// A thread that waits spins for a while (its neighbour is usually well under
// a step away), then sleeps on a futex. std::atomic::wait is not used:
// libstdc++ 12's can stall for seconds.

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A wait first spins a little without looking at the clock, then up to its
// patience: within a run a neighbour is rarely more than a step away, and
// waking a sleeping thread costs tens of microseconds (more in a virtual
// machine), which a lockstep of bands pays again at every step once one of
// them sleeps. Between runs a worker sleeps sooner.
constexpr int quick_spins = 200;
constexpr long long patience_in_run_ns = 2'000'000;
constexpr long long patience_between_runs_ns = 5'000'000;
// With more bands than CPUs (only where a test forces the count), the band
// waited for may need this CPU: give it up soon.
constexpr long long patience_overbooked_ns = 20'000;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A 32-bit word that threads wait on until it passes a value.
struct alignas(64) Signal {
    std::atomic<std::uint32_t> value{0};
    std::atomic<std::uint32_t> sleepers{0};

    void wake() {
#if defined(__linux__)
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                nullptr, 0);
#endif
    }
    void add(std::uint32_t delta) {
        value.fetch_add(delta, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) != 0) wake();
    }
    void store(std::uint32_t v) {
        value.store(v, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) != 0) wake();
    }
    // Waits until done(value) holds and returns that value: spinning for up
    // to patience_ns, then asleep.
    template <class Done>
    std::uint32_t wait_until(Done done, long long patience_ns) {
        std::uint32_t seen = value.load(std::memory_order_acquire);
        for (int i = 0; i < quick_spins; ++i) {
            if (done(seen)) return seen;
            cpu_relax();
            seen = value.load(std::memory_order_acquire);
        }
        if (done(seen)) return seen;
        const long long deadline = now_ns() + patience_ns;
        for (int i = 1; !done(seen); ++i) {
            if (i % 64 == 0 && now_ns() > deadline) break;
            cpu_relax();
            seen = value.load(std::memory_order_acquire);
        }
        while (!done(seen)) {
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            seen = value.load(std::memory_order_seq_cst);
            if (!done(seen)) {
#if defined(__linux__)
                syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value), FUTEX_WAIT_PRIVATE, seen, nullptr,
                        nullptr, 0);
#else
                std::this_thread::yield();
#endif
            }
            sleepers.fetch_sub(1, std::memory_order_seq_cst);
            seen = value.load(std::memory_order_acquire);
        }
        return seen;
    }
};

// ---- A run of bands ---------------------------------------------------------

// Added to every band's step count when the run is abandoned, so that no band
// waits for a neighbour any longer.
constexpr std::uint32_t abandon_bump = 1u << 28;
// Set in the step limit once the caller will not raise it again.
constexpr std::uint32_t final_limit = 1u << 31;

struct alignas(64) BandState {
    Signal completed;  // steps this band has finished
    std::atomic<long long> busy_ns{0};  // time in its steps since the caller last looked
};

struct Run {
    BandStep step;
    void* stage;
    int bands;
    std::unique_ptr<BandState[]> state;
    // Steps below it may start; final_limit set once it stays where it is.
    Signal limit;
    std::atomic<bool> abandoned{false};

    std::vector<int> bounds;  // band b has rows bounds[b] .. bounds[b + 1] - 1
    long long patience_ns;    // of a wait for a neighbour or the step limit

    int band_begin(int band) const { return bounds[band]; }
};

// Band boundaries over `rows` rows from `first`, each band at least min_rows
// high and the rest shared in proportion to the weights (a thread's speed).
std::vector<int> split_rows(int first, int rows, const std::vector<double>& weights, int min_rows) {
    const int bands = static_cast<int>(weights.size());
    std::vector<int> bounds(bands + 1, first);
    double total = 0.0;
    for (double w : weights) total += w;
    const int spare = rows - min_rows * bands;
    if (spare < 0 || !(total > 0.0)) {
        for (int b = 0; b <= bands; ++b) bounds[b] = first + static_cast<int>(static_cast<long long>(rows) * b / bands);
        return bounds;
    }
    double sum = 0.0;
    for (int b = 0; b < bands; ++b) {
        sum += weights[b];
        const int shared = b + 1 == bands ? spare : static_cast<int>(std::lround(spare * (sum / total)));
        bounds[b + 1] = std::max(bounds[b] + min_rows, first + min_rows * (b + 1) + std::min(spare, shared));
    }
    bounds[bands] = first + rows;
    return bounds;
}

// A thread's step takes the time it takes: bands computed on a CPU that the
// machine gives less of (a busy neighbour, a lower clock) hold back the
// whole lockstep, so the rows are shared by the speed each thread showed.
// Relative speeds, rows per microsecond of a band's own steps.
double band_speed(const Run& run, int band) {
    const long long busy = run.state[band].busy_ns.load(std::memory_order_relaxed);
    const int height = run.bounds[band + 1] - run.bounds[band];
    return busy > 0 ? height * 1000.0 / static_cast<double>(busy) : 0.0;
}

// Waits until the band may start step s: the step limit lets it and both
// neighbours have finished step s - 1. False when the band is to stop.
bool may_start(Run& run, int band, int s) {
    const std::uint32_t step = static_cast<std::uint32_t>(s);
    const std::uint32_t limit =
        run.limit.wait_until([step](std::uint32_t v) { return (v & ~final_limit) > step || (v & final_limit); },
                            run.patience_ns);
    if ((limit & ~final_limit) <= step) return false;
    auto done = [step](std::uint32_t v) { return v >= step; };
    if (band > 0) run.state[band - 1].completed.wait_until(done, run.patience_ns);
    if (band + 1 < run.bands) run.state[band + 1].completed.wait_until(done, run.patience_ns);
    return !run.abandoned.load(std::memory_order_acquire);
}

// A worker's part: its band from step `from` until the run ends.
void run_worker_band(Run& run, int band, int from) {
    const int begin = run.band_begin(band), end = run.band_begin(band + 1);
    BandState& state = run.state[band];
    for (int s = from; may_start(run, band, s); ++s) {
        const long long start = now_ns();
        run.step(run.stage, band, begin, end, s);
        state.busy_ns.fetch_add(now_ns() - start, std::memory_order_relaxed);
        state.completed.add(1);
    }
}

void abandon(Run& run) {
    run.abandoned.store(true, std::memory_order_seq_cst);
    run.limit.store(final_limit | (run.limit.value.load() & ~final_limit));
    for (int b = 0; b < run.bands; ++b) run.state[b].completed.add(abandon_bump);
}

// ---- The pool ---------------------------------------------------------------

struct Worker {
    Signal posted;    // raised by the caller when it hands over a band
    Signal finished;  // raised by the worker when it has left the run
    Run* run = nullptr;
    int band = 0;
    int from = 0;
    std::uint32_t runs_done = 0;  // caller side: how many runs it has finished
    double speed = 0.0;           // caller side: rows per microsecond in its last run, 0 if none
};

// Set once a test has made the pool larger than the CPUs: idle workers then
// sleep soon, leaving the CPUs to the bands at work.
std::atomic<bool> pool_overbooked{false};

void worker_loop(Worker* w) {
    std::uint32_t seen = 0;
    for (;;) {
        const long long patience = pool_overbooked.load(std::memory_order_relaxed) ? patience_overbooked_ns
                                                                                   : patience_between_runs_ns;
        seen = w->posted.wait_until([seen](std::uint32_t v) { return v != seen; }, patience);
        run_worker_band(*w->run, w->band, w->from);
        // Nothing of the run is touched after this: the caller may free it.
        w->finished.add(1);
    }
}

// Workers are never destroyed: they sleep between runs, and the process ends
// them. After a fork the child starts a pool of its own.
struct Pool {
    std::mutex lock;
    std::vector<Worker*> idle;
    int workers = 0;
};

Pool* the_pool = nullptr;
std::mutex pool_creation;
std::atomic<int> running_calls{0};

void forget_pool_in_child() {
    // The child has only the thread that forked: the workers and the calls
    // of the others did not come along. Their memory is left as it is.
    the_pool = nullptr;
    new (&pool_creation) std::mutex();
    running_calls.store(0);
}

Pool& pool() {
    std::lock_guard<std::mutex> guard(pool_creation);
    if (the_pool == nullptr) {
#if defined(__linux__)
        static const int registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);
        (void)registered;
#endif
        the_pool = new Pool();
    }
    return *the_pool;
}

// A new worker, or null when the system will not start another thread.
Worker* start_worker() {
    auto* w = new Worker();
    try {
#if defined(__linux__)
        // Signals stay with the interpreter's threads.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread(worker_loop, w).detach();
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#else
        std::thread(worker_loop, w).detach();
#endif
    } catch (const std::exception&) {
        delete w;
        return nullptr;
    }
    return w;
}

// Up to `wanted` workers; never blocks. `most` bounds the pool's size.
std::vector<Worker*> take_workers(int wanted, int most) {
    Pool& p = pool();
    std::vector<Worker*> taken;
    taken.reserve(wanted);
    std::lock_guard<std::mutex> guard(p.lock);
    while (static_cast<int>(taken.size()) < wanted && !p.idle.empty()) {
        taken.push_back(p.idle.back());
        p.idle.pop_back();
    }
    while (static_cast<int>(taken.size()) < wanted && p.workers < most) {
        Worker* w = start_worker();
        if (w == nullptr) break;
        ++p.workers;
        taken.push_back(w);
    }
    if (p.workers >= affinity_cpus()) pool_overbooked.store(true, std::memory_order_relaxed);
    return taken;
}

void give_back(const std::vector<Worker*>& workers) {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    for (Worker* w : workers) p.idle.push_back(w);
}

// ---- How many bands ---------------------------------------------------------

std::atomic<int> default_cap_setting{0};
thread_local int call_cap_setting = 0;
thread_local int exact_bands_setting = 0;

int bands_by_work(const BandWork& work) {
    const int rows = std::max(0, work.end_row - work.first_row);
    if (rows <= 1) return 1;
    const double by_work = work.ns_per_step / work.min_ns_per_band;
    const int feed = by_work >= rows ? rows : std::max(1, static_cast<int>(by_work));
    return std::min(rows, feed);
}

// The fair share of the process's CPUs for one of the calls now running.
int fair_share(int budget) { return std::max(1, budget / std::max(1, running_calls.load())); }

class RunningCall {
public:
    RunningCall() { running_calls.fetch_add(1); }
    ~RunningCall() { running_calls.fetch_sub(1); }
};

}  // namespace

int affinity_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

void set_default_cap(int cap) { default_cap_setting.store(std::max(0, cap)); }
int default_cap() { return default_cap_setting.load(); }

CallCap::CallCap(int cap) : previous_(call_cap_setting) { call_cap_setting = std::max(1, cap); }
CallCap::~CallCap() { call_cap_setting = previous_; }

int call_cap() {
    if (call_cap_setting > 0) return call_cap_setting;
    const int setting = default_cap();
    return setting > 0 ? setting : affinity_cpus();
}

void set_exact_bands(int bands) { exact_bands_setting = std::max(0, bands); }

ExactBands::ExactBands(int bands) : previous_(exact_bands_setting) { exact_bands_setting = std::max(1, bands); }
ExactBands::~ExactBands() { exact_bands_setting = previous_; }

int band_limit(const BandWork& work) {
    const int rows = std::max(1, work.end_row - work.first_row);
    if (exact_bands_setting > 0) return std::min(rows, exact_bands_setting);
    return std::max(1, std::min({call_cap(), affinity_cpus(), bands_by_work(work)}));
}

int pool_workers() {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.workers;
}

void run_bands(const BandWork& work, int limit, int steps, const StopCheck& stop, BandStep step, void* stage) {
    const int rows = work.end_row - work.first_row;
    if (steps <= 0 || rows <= 0) return;
    limit = std::max(1, std::min(limit, rows));
    const bool exact = exact_bands_setting > 0;
    const int budget = affinity_cpus();
    RunningCall running;
    auto bands_now = [&] {
        return exact ? limit : std::min(limit, fair_share(budget));
    };

    // The first chunk is short, so that a call of few steps can still share
    // its rows by the speeds of its threads.
    const int first_chunk = std::min(steps_per_chunk, std::max(2, steps / 8));
    const int min_rows = std::max(1, work.min_rows_per_band);
    double caller_speed = 0.0;
    int s = 0;
    while (s < steps) {
        int bands = bands_now();
        std::vector<Worker*> workers;
        if (bands > 1) workers = take_workers(bands - 1, exact ? std::max(budget, bands) - 1 : budget - 1);
        bands = 1 + static_cast<int>(workers.size());
        if (bands == 1) {
            // Alone: no waiting at all, re-deciding at each chunk's end.
            const int end = std::min(steps, s + steps_per_chunk);
            for (; s < end; ++s) {
                stop();
                step(stage, 0, work.first_row, work.end_row, s);
            }
            continue;
        }

        Run run;
        run.step = step;
        run.stage = stage;
        run.bands = bands;
        run.patience_ns = bands > budget ? patience_overbooked_ns : patience_in_run_ns;
        std::vector<double> speeds(bands, caller_speed);
        for (int b = 1; b < bands; ++b) speeds[b] = workers[b - 1]->speed;
        double known = 0.0, count = 0.0;
        for (double v : speeds) {
            if (v > 0.0) known += v, count += 1.0;
        }
        for (double& v : speeds) v = v > 0.0 ? v : (count > 0.0 ? known / count : 1.0);
        run.bounds = split_rows(work.first_row, rows, speeds, min_rows);
        run.state.reset(new BandState[bands]);
        for (int b = 0; b < bands; ++b) run.state[b].completed.value.store(static_cast<std::uint32_t>(s));
        run.limit.value.store(static_cast<std::uint32_t>(std::min(steps, s + (s == 0 ? first_chunk : steps_per_chunk))));
        for (int b = 1; b < bands; ++b) {
            Worker* w = workers[b - 1];
            w->run = &run;
            w->band = b;
            w->from = s;
            w->posted.add(1);
        }

        // The caller's band, deciding at each chunk's end whether the same
        // bands go on.
        std::exception_ptr failure;
        const int end = run.band_begin(1);
        bool ending_early = false;
        try {
            for (;;) {
                const std::uint32_t limit_now = run.limit.value.load();
                if (static_cast<std::uint32_t>(s) >= limit_now) {
                    // The bands go on as they are unless their steps took
                    // clearly unequal times.
                    double slowest = 0.0, mean = 0.0;
                    for (int b = 0; b < bands; ++b) {
                        const double busy = static_cast<double>(run.state[b].busy_ns.load(std::memory_order_relaxed));
                        slowest = std::max(slowest, busy);
                        mean += busy / bands;
                    }
                    const bool unequal = slowest > 1.15 * mean;
                    if (s < steps && bands_now() == bands && !unequal) {
                        for (int b = 0; b < bands; ++b) run.state[b].busy_ns.store(0, std::memory_order_relaxed);
                        run.limit.store(static_cast<std::uint32_t>(std::min(steps, s + steps_per_chunk)));
                    } else {
                        run.limit.store(final_limit | limit_now);
                        break;
                    }
                } else if (!exact && !ending_early && fair_share(budget) < bands) {
                    // Another call has started: end this run within a few steps
                    // rather than at the chunk's end, so that the CPUs are not
                    // overbooked meanwhile. Band b can be at most b - 1 steps
                    // ahead of this one, so every band can still reach the new limit.
                    run.limit.store(std::min(limit_now, static_cast<std::uint32_t>(s + bands)));
                    ending_early = true;
                }
                stop();
                const std::uint32_t at = static_cast<std::uint32_t>(s);
                run.state[1].completed.wait_until([at](std::uint32_t v) { return v >= at; }, run.patience_ns);
                const long long start = now_ns();
                step(stage, 0, work.first_row, end, s);
                run.state[0].busy_ns.fetch_add(now_ns() - start, std::memory_order_relaxed);
                run.state[0].completed.add(1);
                ++s;
            }
        } catch (...) {
            failure = std::current_exception();
            abandon(run);
        }
        for (Worker* w : workers) {
            const std::uint32_t target = ++w->runs_done;
            w->finished.wait_until([target](std::uint32_t v) { return v >= target; }, run.patience_ns);
        }
        caller_speed = band_speed(run, 0);
        for (int b = 1; b < bands; ++b) workers[b - 1]->speed = band_speed(run, b);
        give_back(workers);
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace qelto::threads
