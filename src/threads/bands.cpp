#include "threads/bands.hpp"

#include "threads/host_budget.hpp"
#include "threads/machine.hpp"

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
// A thread that waits spins first, then sleeps on a futex. A sleep and the
// wake-up after it cost more than a short step (how much differs from
// machine to machine, so it is measured), so a wait spins for at least that
// long, and for a few steps of a longer run: past that its neighbour was
// taken off its CPU, and spinning would only keep the CPU from it.
// std::atomic::wait is not used: libstdc++ 12's can stall for seconds.

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The longest spin of a long step, unless a sleep and a wake-up cost more.
constexpr long long most_patience_ns = 1'000'000;
// A wait spins for this many steps of its band before it sleeps.
constexpr double patience_steps = 3.0;

// Time this thread has spent asleep in waits, for telling a band that the
// system took off its CPU from one that waited on purpose.
thread_local long long slept_ns = 0;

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
        if (done(seen)) return seen;
        if (patience_ns > 0) {
            const long long deadline = now_ns() + patience_ns;
            for (int i = 1; !done(seen); ++i) {
                if (i % 16 == 0 && now_ns() > deadline) break;
                cpu_relax();
                seen = value.load(std::memory_order_acquire);
            }
            if (done(seen)) return seen;
        }
        const long long asleep_from = now_ns();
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
        slept_ns += now_ns() - asleep_from;
        return seen;
    }
};

// Runs f on a new thread with every signal blocked (signals stay with the
// interpreter's threads); false when the system will not start one.
template <class F>
bool start_quiet_thread(F f, std::thread* joinable) {
#if defined(__linux__)
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
#endif
    bool started = true;
    try {
        std::thread t(f);
        if (joinable != nullptr) {
            *joinable = std::move(t);
        } else {
            t.detach();
        }
    } catch (const std::exception&) {
        started = false;
    }
#if defined(__linux__)
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
    return started;
}

// What synchronising bands costs on this machine, measured once per process
// between the calling thread and a thread of its own: a wake-up of a thread
// asleep on a futex until it answers, and one hand-over of a counter between
// two spinning threads.
struct SyncCosts {
    double wake_ns = 50'000.0;
    double exchange_ns = 500.0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

SyncCosts measure_sync_costs() {
    constexpr int wakes = 15, exchanges = 400;
    Signal ping, pong;
    std::thread peer;
    const bool started = start_quiet_thread(
        [&ping, &pong] {
            for (std::uint32_t k = 1; k <= static_cast<std::uint32_t>(wakes); ++k) {
                ping.wait_until([k](std::uint32_t v) { return v >= k; }, 0);
                pong.add(1);
            }
            for (std::uint32_t k = wakes + 1; k <= static_cast<std::uint32_t>(wakes + exchanges); ++k) {
                ping.wait_until([k](std::uint32_t v) { return v >= k; }, LLONG_MAX / 4);
                pong.add(1);
            }
        },
        &peer);
    SyncCosts costs;
    if (!started) return costs;
    std::vector<double> wake(wakes), exchange(exchanges / 20);
    for (int k = 1; k <= wakes; ++k) {
        // Asleep for sure: it counted itself a sleeper, then had time to enter the kernel.
        while (ping.sleepers.load(std::memory_order_seq_cst) == 0) cpu_relax();
        const long long settle = now_ns() + 50'000;
        while (now_ns() < settle) cpu_relax();
        const long long start = now_ns();
        ping.add(1);
        while (pong.value.load(std::memory_order_acquire) < static_cast<std::uint32_t>(k)) cpu_relax();
        wake[k - 1] = static_cast<double>(now_ns() - start);
    }
    for (std::size_t r = 0; r < exchange.size(); ++r) {
        const long long start = now_ns();
        for (int k = 0; k < 20; ++k) {
            const std::uint32_t target = pong.value.load(std::memory_order_relaxed) + 1;
            ping.add(1);
            while (pong.value.load(std::memory_order_acquire) < target) cpu_relax();
        }
        exchange[r] = static_cast<double>(now_ns() - start) / 40.0;  // one way
    }
    peer.join();
    // A busy machine may stretch a few samples; the median is the machine's.
    costs.wake_ns = std::clamp(median(wake), 2'000.0, 500'000.0);
    costs.exchange_ns = std::clamp(median(exchange), 30.0, 20'000.0);
    return costs;
}

const SyncCosts& sync_costs() {
    static const SyncCosts costs = measure_sync_costs();
    return costs;
}

// How long a wait spins when its band's step takes about step_ns: at least
// what a sleep and a wake-up cost, more for a longer step.
long long patience_for(double step_ns) {
    const double floor = 2.0 * sync_costs().wake_ns;
    return static_cast<long long>(std::max(floor, std::min(patience_steps * step_ns, double(most_patience_ns))));
}

// ---- A run of bands ---------------------------------------------------------

// Added to every band's step count when the run is abandoned, so that no band
// waits for a neighbour any longer.
constexpr std::uint32_t abandon_bump = 1u << 28;
// Set in the step limit once the caller will not raise it again.
constexpr std::uint32_t final_limit = 1u << 31;

// A band's clocks since it joined the run, as of its last sample: wall time,
// its thread's CPU time and its time asleep in waits. What the wall time has
// beyond the other two, the system gave to someone else. Written by the
// band's thread, read by the caller, under a sequence count.
struct Clocks {
    long long wall = 0, cpu = 0, slept = 0;
};

struct alignas(64) BandState {
    Signal completed;  // steps this band has finished
    std::atomic<long long> busy_ns{0};  // time in its steps since the caller last looked
    std::atomic<std::uint32_t> sample_count{0};  // odd while a sample is being written
    std::atomic<long long> wall{0}, cpu{0}, slept{0};

    void publish(const Clocks& c) {
        sample_count.fetch_add(1, std::memory_order_acq_rel);
        wall.store(c.wall, std::memory_order_relaxed);
        cpu.store(c.cpu, std::memory_order_relaxed);
        slept.store(c.slept, std::memory_order_relaxed);
        sample_count.fetch_add(1, std::memory_order_acq_rel);
    }
    bool read(Clocks& c) const {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::uint32_t before = sample_count.load(std::memory_order_acquire);
            if (before % 2 != 0) continue;
            c.wall = wall.load(std::memory_order_relaxed);
            c.cpu = cpu.load(std::memory_order_relaxed);
            c.slept = slept.load(std::memory_order_relaxed);
            if (sample_count.load(std::memory_order_acquire) == before) return before != 0;
        }
        return false;
    }
};

// A sample of a thread's CPU time costs a few hundred nanoseconds: a band
// takes one after the step that ends this long after its last.
constexpr long long sample_every_ns = 100'000;

// A band's clocks in this run: where its thread started them, and when it
// takes its next sample.
struct BandClocks {
    long long wall, cpu, slept;
    long long next_sample;
    BandClocks() : wall(now_ns()), cpu(thread_cpu_ns()), slept(slept_ns), next_sample(wall + sample_every_ns) {}
    // True when it was time for a sample, which `state` then holds.
    bool sample(BandState& state, long long now) {
        if (now < next_sample) return false;
        state.publish({now - wall, thread_cpu_ns() - cpu, slept_ns - slept});
        next_sample = now + sample_every_ns;
        return true;
    }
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
    // Of a wait for a neighbour or the step limit.
    std::atomic<long long> patience_ns{0};
#if defined(__linux__)
    // The caller's affinity mask: a worker made before it changed takes it on.
    cpu_set_t mask;
#endif

    int band_begin(int band) const { return bounds[band]; }
    long long patience() const { return patience_ns.load(std::memory_order_relaxed); }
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
                            run.patience());
    if ((limit & ~final_limit) <= step) return false;
    auto done = [step](std::uint32_t v) { return v >= step; };
    if (band > 0) run.state[band - 1].completed.wait_until(done, run.patience());
    if (band + 1 < run.bands) run.state[band + 1].completed.wait_until(done, run.patience());
    return !run.abandoned.load(std::memory_order_acquire);
}

// One step of one band, timed; true when its clocks were sampled after it.
bool timed_step(Run& run, int band, int begin, int end, int s, BandClocks& clocks) {
    BandState& state = run.state[band];
    const long long start = now_ns();
    run.step(run.stage, band, begin, end, s);
    const long long finish = now_ns();
    state.busy_ns.fetch_add(finish - start, std::memory_order_relaxed);
    const bool sampled = clocks.sample(state, finish);
    state.completed.add(1);
    return sampled;
}

// A worker's part: its band from step `from` until the run ends.
void run_worker_band(Run& run, int band, int from) {
#if defined(__linux__)
    thread_local cpu_set_t own_mask;
    thread_local bool own_mask_known = false;
    if (!own_mask_known || !CPU_EQUAL(&own_mask, &run.mask)) {
        own_mask_known = sched_setaffinity(0, sizeof run.mask, &run.mask) == 0;
        own_mask = run.mask;
    }
#endif
    const int begin = run.band_begin(band), end = run.band_begin(band + 1);
    BandClocks clocks;
    for (int s = from; may_start(run, band, s); ++s) timed_step(run, band, begin, end, s, clocks);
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
    // How long it spins for the next run before it sleeps: a few of the
    // caller's gaps between runs, since a call is often a series of runs.
    std::atomic<long long> idle_patience_ns{0};
    std::uint32_t runs_done = 0;  // caller side: how many runs it has finished
    double speed = 0.0;           // caller side: rows per microsecond in its last run, 0 if none
};

void worker_loop(Worker* w) {
    std::uint32_t seen = 0;
    for (;;) {
        const long long patience = w->idle_patience_ns.load(std::memory_order_relaxed);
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

#if defined(__linux__)
[[maybe_unused]] const int child_handler_registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);
#endif

Pool& pool() {
    std::lock_guard<std::mutex> guard(pool_creation);
    if (the_pool == nullptr) the_pool = new Pool();
    return *the_pool;
}

// A new worker, or null when the system will not start another thread.
Worker* start_worker() {
    auto* w = new Worker();
    if (!start_quiet_thread([w] { worker_loop(w); }, nullptr)) {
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
thread_local int call_depth = 0;  // CallCaps alive on this thread

// The host budget's CPUs this thread's call holds: kept from one run to the
// next of the same call, given back when the call ends.
thread_local HeldCpus held_cpus;

// The least work of one band's step that pays for the step's exchanges with
// its two neighbours and for the lockstep's unevenness; a single pass pays
// for a sleeping worker's wake-up instead.
double least_band_ns(bool one_pass) {
    const SyncCosts& c = sync_costs();
    return one_pass ? 2.0 * c.wake_ns : std::max(500.0, 8.0 * c.exchange_ns);
}

// How many bands `ns_per_step` of work per step feeds, at most `rows`.
int bands_fed(double ns_per_step, int rows, bool one_pass) {
    if (rows <= 1) return 1;
    const double by_work = ns_per_step / least_band_ns(one_pass);
    return by_work >= rows ? rows : std::max(1, static_cast<int>(by_work));
}

// The fair share of `cpus` for one of the process's calls now running.
int fair_share(int cpus) { return std::max(1, cpus / std::max(1, running_calls.load())); }

class RunningCall {
public:
    RunningCall() { running_calls.fetch_add(1); }
    ~RunningCall() { running_calls.fetch_sub(1); }
};

// The caller's gaps between the end of one run and the start of the next,
// averaged: the workers spin through gaps like these.
thread_local long long last_run_end = 0;
thread_local double run_gap_ns = 0.0;
constexpr long long longest_gap_ns = 1'000'000;

// A band whose thread lost more than this share of a stretch of its wall
// time to other tasks was taken off its CPU; the bands shrink when they lost
// at least lost_cpus_to_shrink CPUs between them.
constexpr double lost_share = 0.15;
constexpr double lost_cpus_to_shrink = 0.25;
// Shorter stretches of a band's clocks say nothing: a tick or an interrupt
// is a large part of them.
constexpr long long least_clock_ns = 1'000'000;
// After bands were taken off their CPUs, the bands grow back by one at a
// time, each after a hold; a loss soon after growing doubles the hold, up to
// the most. A thread that saw no loss for a while forgets it.
constexpr long long first_hold_ns = 10'000'000;
constexpr long long most_hold_ns = 250'000'000;
constexpr long long forget_after_ns = 1'000'000'000;
// How often a run that wants more CPUs than it has asks the budget again.
constexpr long long regrow_every_ns = 2'000'000;

// What this thread's calls learnt of the machine: the most bands worth
// running after some were taken off their CPUs.
struct Pace {
    int ceiling = INT_MAX;
    long long changed_at = 0;  // of the ceiling
    long long hold_ns = first_hold_ns;
    long long asked_budget_at = LLONG_MIN / 2;
    bool grew_last = false;  // the last change was a step back up

    int now(long long t) {
        if (ceiling != INT_MAX && t - changed_at > forget_after_ns) *this = Pace();
        return ceiling;
    }
    void lost(int bands, double cpus, long long t) {
        hold_ns = grew_last ? std::min(most_hold_ns, 2 * hold_ns) : first_hold_ns;
        grew_last = false;
        ceiling = std::max(1, bands - std::max(1, static_cast<int>(std::lround(cpus))));
        changed_at = t;
    }
    void clean(long long t, int most) {
        if (ceiling == INT_MAX || t - changed_at < hold_ns) return;
        ceiling = ceiling + 1 >= most ? INT_MAX : ceiling + 1;
        grew_last = true;
        changed_at = t;
    }
};
thread_local Pace pace;

// The CPUs the bands of a run lost to other tasks since `last`, which is
// brought up to date; bands without a long enough stretch count nothing.
double lost_cpus(const Run& run, std::vector<Clocks>& last) {
    double lost = 0.0;
    for (int b = 0; b < run.bands; ++b) {
        Clocks now;
        if (!run.state[b].read(now)) continue;
        const long long wall = now.wall - last[b].wall;
        if (wall < least_clock_ns) continue;
        const double share =
            static_cast<double>(wall - (now.cpu - last[b].cpu) - (now.slept - last[b].slept)) / static_cast<double>(wall);
        if (share > lost_share) lost += std::min(1.0, share);
        last[b] = now;
    }
    return lost;
}

}  // namespace

void set_default_cap(int cap) { default_cap_setting.store(std::max(0, cap)); }
int default_cap() { return default_cap_setting.load(); }

CallCap::CallCap(int cap) : previous_(call_cap_setting) {
    call_cap_setting = std::max(1, cap);
    ++call_depth;
}
CallCap::~CallCap() {
    call_cap_setting = previous_;
    if (--call_depth == 0) held_cpus.release_all();
}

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
    const int most = std::min(call_cap(), affinity_cpus());
    if (most <= 1) return 1;
    return std::max(1, std::min(most, bands_fed(work.ns_per_step, rows, work.one_pass)));
}

double wake_cost_ns() { return sync_costs().wake_ns; }
double exchange_cost_ns() { return sync_costs().exchange_ns; }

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
    // Each band's part of the whole run pays for a sleeping worker's wake-up.
    if (!exact) limit = std::min(limit, bands_fed(work.ns_per_step * steps, rows, true));
    const int mask = affinity_cpus();
    RunningCall running;
    struct GiveBackAtEnd {
        // Outside a call (a C++ caller with no CallCap), the run is the call.
        ~GiveBackAtEnd() {
            if (call_depth == 0) held_cpus.release_all();
        }
    } give_back_at_end;

    // How many bands to run from here: the least of the limit, what the
    // steps' measured work feeds, a fair share of the CPUs that other
    // programs leave free, what this thread learnt of bands taken off their
    // CPUs, and the host budget's CPUs the call can get. `bands` is the count
    // running now (0 before the first run).
    int fed = limit;
    auto decide = [&](int bands) {
        if (exact) return limit;
        const long long t = now_ns();
        const int wanted = std::min({limit, fed, fair_share(free_cpus()), pace.now(t)});
        // A run that could use more bands holds its own CPU of the budget even
        // when it runs one band, so that other processes' calls see it
        // busy at once, not only after the load readings catch up.
        if (limit <= 1) {
            if (held_cpus.count() > 1) held_cpus.adjust(1);
            return 1;
        }
        if (wanted < held_cpus.count()) return held_cpus.adjust(wanted);
        if (wanted > held_cpus.count() && (bands == 0 || t - pace.asked_budget_at >= regrow_every_ns)) {
            pace.asked_budget_at = t;
            held_cpus.adjust(wanted);
        }
        return std::max(1, std::min(wanted, held_cpus.count()));
    };

    // The first chunk is short, so that a call of few steps can still share
    // its rows by the speeds of its threads.
    const int first_chunk = std::min(steps_per_chunk, std::max(2, steps / 8));
    const int min_rows = std::max(1, work.min_rows_per_band);
    double caller_speed = 0.0;
    int s = 0;
    int bands = decide(0);
    while (s < steps) {
        std::vector<Worker*> workers;
        if (bands > 1) workers = take_workers(bands - 1, exact ? std::max(mask, bands) - 1 : mask - 1);
        bands = 1 + static_cast<int>(workers.size());
        if (bands == 1) {
            // Alone: no waiting at all, re-deciding at each chunk's end.
            const int end = std::min(steps, s + steps_per_chunk);
            for (; s < end; ++s) {
                stop();
                step(stage, 0, work.first_row, work.end_row, s);
            }
            if (s < steps) bands = decide(1);
            continue;
        }

        Run run;
        run.step = step;
        run.stage = stage;
        run.bands = bands;
#if defined(__linux__)
        CPU_ZERO(&run.mask);
        if (sched_getaffinity(0, sizeof run.mask, &run.mask) != 0) {
            for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &run.mask);
        }
#endif
        // About one step of one band, before any is timed. With more bands
        // than CPUs (only where a test forces the count), the band waited for
        // may need this CPU: no longer than a sleep costs.
        const bool overbooked = bands > mask;
        auto patience = [&](double step_ns) { return patience_for(overbooked ? 0.0 : step_ns); };
        run.patience_ns.store(patience(work.ns_per_step / bands));
        const long long run_start_ns = now_ns();
        if (last_run_end != 0) {
            const double gap = static_cast<double>(std::min(run_start_ns - last_run_end, longest_gap_ns));
            run_gap_ns = run_gap_ns == 0.0 ? gap : 0.8 * run_gap_ns + 0.2 * gap;
        }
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
        int next_bands = bands;
        std::vector<Clocks> last(bands);
        BandClocks clocks;
        int chunk_first_step = s;
        try {
            for (;;) {
                const std::uint32_t limit_now = run.limit.value.load();
                if (static_cast<std::uint32_t>(s) >= limit_now) {
                    // The bands go on as they are unless some were taken off
                    // their CPUs, the share or the load changed, or their
                    // steps took clearly unequal times.
                    double slowest = 0.0, mean = 0.0;
                    for (int b = 0; b < bands; ++b) {
                        const double busy = static_cast<double>(run.state[b].busy_ns.load(std::memory_order_relaxed));
                        slowest = std::max(slowest, busy);
                        mean += busy / bands;
                    }
                    const long long t = now_ns();
                    const int chunk_steps = s - chunk_first_step;
                    const int done = std::max(1, chunk_steps);
                    const double lost = exact || others_pretended() ? 0.0 : lost_cpus(run, last);
                    if (lost >= lost_cpus_to_shrink) {
                        pace.lost(bands, lost, t);
                    } else {
                        pace.clean(t, mask);
                    }
                    const bool unequal = slowest > 1.15 * mean;
                    // The steps' work as measured, which the estimate only foretold.
                    if (!exact && chunk_steps > 0 && mean > 0.0) fed = std::min(limit, bands_fed(mean * bands / done, rows, work.one_pass));
                    next_bands = s < steps ? decide(bands) : bands;
                    if (s < steps && next_bands == bands && !unequal) {
                        if (chunk_steps > 0) run.patience_ns.store(patience(mean / done));
                        for (int b = 0; b < bands; ++b) run.state[b].busy_ns.store(0, std::memory_order_relaxed);
                        chunk_first_step = s;
                        run.limit.store(static_cast<std::uint32_t>(std::min(steps, s + steps_per_chunk)));
                    } else {
                        run.limit.store(final_limit | limit_now);
                        break;
                    }
                } else if (!exact && !ending_early && fair_share(mask) < bands) {
                    // Another call of this process has started: end this run
                    // within a few steps rather than at the chunk's end, so
                    // that the CPUs are not overbooked meanwhile. Band b can be
                    // at most b - 1 steps ahead of this one, so every band can
                    // still reach the new limit.
                    run.limit.store(std::min(limit_now, static_cast<std::uint32_t>(s + bands)));
                    ending_early = true;
                }
                stop();
                const std::uint32_t at = static_cast<std::uint32_t>(s);
                run.state[1].completed.wait_until([at](std::uint32_t v) { return v >= at; }, run.patience());
                // With each sample of its clocks, a reading of the load for
                // the chunk's average.
                if (timed_step(run, 0, work.first_row, end, s, clocks) && !exact) note_load();
                ++s;
            }
        } catch (...) {
            failure = std::current_exception();
            abandon(run);
        }
        for (Worker* w : workers) {
            const std::uint32_t target = ++w->runs_done;
            w->finished.wait_until([target](std::uint32_t v) { return v >= target; }, run.patience());
        }
        last_run_end = now_ns();
        caller_speed = band_speed(run, 0);
        const long long idle_patience =
            std::max(patience_for(0.0), std::min(static_cast<long long>(4.0 * run_gap_ns), longest_gap_ns));
        for (int b = 1; b < bands; ++b) {
            workers[b - 1]->speed = band_speed(run, b);
            workers[b - 1]->idle_patience_ns.store(idle_patience, std::memory_order_relaxed);
        }
        give_back(workers);
        if (failure) std::rethrow_exception(failure);
        bands = next_bands;
    }
}

}  // namespace qelto::threads
