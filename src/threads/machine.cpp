#include "threads/machine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#endif

namespace qelto::threads {

namespace {

std::atomic<int> pretended_busy{-1};

#if defined(__linux__)
// The whole of a small file, or empty when it cannot be read.
std::string read_text(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

long long process_cpu_ns() {
    timespec t;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) == 0) return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
    return 0;
}
#endif

// ---- The quota --------------------------------------------------------------

// CPUs of a quota of `quota` per `period` (both in microseconds), 0 for none.
int quota_of(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return std::max(1, static_cast<int>(quota / period));
}

// The least quota along the control group path from `folder` up to `root`.
template <class Read>
int least_along(std::string root, std::string path, Read read) {
    int least = 0;
    for (;;) {
        const int here = read(root + path);
        if (here > 0) least = least == 0 ? here : std::min(least, here);
        if (path.empty() || path == "/") break;
        const std::size_t slash = path.find_last_of('/');
        path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
    }
    return least;
}

int read_quota() {
#if defined(__linux__)
    int least = 0;
    auto keep = [&least](int q) {
        if (q > 0) least = least == 0 ? q : std::min(least, q);
    };
    const std::string groups = read_text("/proc/self/cgroup");
    std::size_t at = 0;
    while (at < groups.size()) {
        std::size_t end = groups.find('\n', at);
        if (end == std::string::npos) end = groups.size();
        const std::string line = groups.substr(at, end - at);
        at = end + 1;
        // "id:controllers:path"; v2 has id 0 and no controllers.
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        std::string path = line.substr(second + 1);
        if (path == "/") path.clear();
        if (line.compare(0, first, "0") == 0 && controllers == ",,") {
            keep(least_along("/sys/fs/cgroup", path, [](const std::string& folder) {
                long long quota = 0, period = 0;
                const std::string text = read_text((folder + "/cpu.max").c_str());
                if (std::sscanf(text.c_str(), "%lld %lld", &quota, &period) != 2) return 0;  // "max ..." too
                return quota_of(quota, period);
            }));
        } else if (controllers.find(",cpu,") != std::string::npos) {
            for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
                keep(least_along(mount, path, [](const std::string& folder) {
                    const long long quota = std::atoll(read_text((folder + "/cpu.cfs_quota_us").c_str()).c_str());
                    const long long period = std::atoll(read_text((folder + "/cpu.cfs_period_us").c_str()).c_str());
                    return quota_of(quota, period);
                }));
            }
        }
    }
    return least;
#else
    return 0;
#endif
}

// ---- Other programs' load ---------------------------------------------------

// The kernel counts CPU time in ticks of 10 ms, and a busy CPU's count is
// off by up to a tick at either end of a window: over a few milliseconds
// that is several CPUs of error on a large machine. Readings are taken at
// least least_window_ns apart, and the load is the busy time between the
// newest reading and the newest one at least load_window_ns older, so the
// error stays near a tick per CPU at the ends only (a fraction of a CPU).
constexpr long long least_window_ns = 4'000'000;
constexpr long long load_window_ns = 100'000'000;

struct Reading {
    long long at = 0;         // steady clock
    long long own_cpu = 0;    // this process's CPU time
    std::vector<long long> busy_ticks;  // per CPU of the host
};

std::mutex load_lock;  // of everything below
// Oldest first; the first is the newest one at least load_window_ns older
// than the last, or the oldest there is.
std::deque<Reading> readings;
std::atomic<int> free_now{0};  // the last figure; 0 before any

// Busy ticks of each CPU from /proc/stat ("cpuN user nice system idle
// iowait irq softirq steal ..."); empty when it cannot be read.
std::vector<long long> read_busy_ticks() {
    std::vector<long long> ticks;
#if defined(__linux__)
    const std::string text = read_text("/proc/stat");
    const char* p = text.c_str();
    while ((p = std::strstr(p, "\ncpu")) != nullptr) {
        p += 4;
        if (*p < '0' || *p > '9') continue;
        char* end = nullptr;
        const long cpu = std::strtol(p, &end, 10);
        long long f[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        p = end;
        for (long long& v : f) v = std::strtoll(p, &end, 10), p = end;
        if (cpu < 0 || cpu >= CPU_SETSIZE) continue;
        if (static_cast<long>(ticks.size()) <= cpu) ticks.resize(static_cast<std::size_t>(cpu) + 1, 0);
        ticks[static_cast<std::size_t>(cpu)] = f[0] + f[1] + f[2] + f[5] + f[6] + f[7];  // not idle, not iowait
    }
#endif
    return ticks;
}

// Before a first window of per-CPU times, the host's runnable tasks (the
// fourth field of /proc/loadavg) less the calling thread: taken all for the
// mask's CPUs, which may overstate their load, but only until the first
// chunk's end. -1 when it cannot be read.
int others_runnable() {
#if defined(__linux__)
    const std::string text = read_text("/proc/loadavg");
    double loads[3];
    int running = 0, total = 0;
    if (std::sscanf(text.c_str(), "%lf %lf %lf %d/%d", &loads[0], &loads[1], &loads[2], &running, &total) != 5) return -1;
    return std::max(0, running - 1);
#else
    return -1;
#endif
}

// With load_lock held: takes a new reading when the last is old enough.
// The CPUs of `mask` that others kept busy over the window, or -1 when
// there is no window yet.
double take_reading(const std::vector<int>& mask) {
#if defined(__linux__)
    const long long now = now_ns();
    if (readings.empty() || now - readings.back().at >= least_window_ns) {
        Reading reading;
        reading.at = now;
        reading.own_cpu = process_cpu_ns();
        reading.busy_ticks = read_busy_ticks();
        if (reading.busy_ticks.empty()) return -1.0;
        readings.push_back(std::move(reading));
        while (readings.size() > 2 && readings.back().at - readings[1].at >= load_window_ns) readings.pop_front();
    }
    if (readings.size() < 2) return -1.0;
    const Reading &first = readings.front(), &last = readings.back();
    static const long tick_ns = 1'000'000'000L / std::max(1L, sysconf(_SC_CLK_TCK));
    long long ticks = 0;
    for (int c : mask) {
        const std::size_t i = static_cast<std::size_t>(c);
        if (i < last.busy_ticks.size() && i < first.busy_ticks.size()) ticks += last.busy_ticks[i] - first.busy_ticks[i];
    }
    const double window = static_cast<double>(last.at - first.at);
    return std::clamp((static_cast<double>(ticks) * tick_ns - static_cast<double>(last.own_cpu - first.own_cpu)) / window,
                      0.0, static_cast<double>(mask.size()));
#else
    (void)mask;
    return -1.0;
#endif
}

// The quota, read at most once a second.
std::mutex quota_lock;
long long quota_read_at = LLONG_MIN / 2;
int quota_now = 0;

void forget_locks_in_child() {
    // Only the forking thread came along; another thread may have held these.
    new (&load_lock) std::mutex();
    new (&quota_lock) std::mutex();
}

#if defined(__linux__)
[[maybe_unused]] const int child_handler_registered = pthread_atfork(nullptr, nullptr, forget_locks_in_child);
#endif

}  // namespace

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<int> mask_cpu_list() {
    std::vector<int> cpus;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
        }
    }
#endif
    if (cpus.empty()) {
        const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        for (int c = 0; c < n; ++c) cpus.push_back(c);
    }
    return cpus;
}

int affinity_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int quota_cpus() {
    std::lock_guard<std::mutex> guard(quota_lock);
    const long long now = now_ns();
    if (now - quota_read_at >= 1'000'000'000) {
        quota_now = read_quota();
        quota_read_at = now;
    }
    return quota_now;
}

void note_load() {
    std::unique_lock<std::mutex> reading(load_lock, std::try_to_lock);
    // Another thread is reading, or has just read.
    if (!reading.owns_lock() || (!readings.empty() && now_ns() - readings.back().at < least_window_ns)) return;
    const std::vector<int> mask = mask_cpu_list();
    const double others_busy = take_reading(mask);
    const int cpus = static_cast<int>(mask.size());
    if (others_busy >= 0.0) {
        free_now.store(std::max(1, cpus - static_cast<int>(std::lround(others_busy))), std::memory_order_relaxed);
    } else if (const int others = others_runnable(); others >= 0) {
        free_now.store(std::max(1, cpus - others), std::memory_order_relaxed);
    }
}

int free_cpus() {
    const int mask = affinity_cpus();
    const int busy = pretended_busy.load(std::memory_order_relaxed);
    if (busy < 0) note_load();
    const int free = busy >= 0 ? std::max(1, mask - busy) : free_now.load(std::memory_order_relaxed);
    const int quota = quota_cpus();
    // Before the first average, the mask: the first chunk's end corrects it.
    int cpus = free > 0 ? std::min(mask, free) : mask;
    if (quota > 0) cpus = std::min(cpus, quota);
    return std::max(1, cpus);
}

long long thread_cpu_ns() {
#if defined(__linux__)
    timespec t;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0) return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
#endif
    return 0;
}

namespace {
// The first average needs a reading before the first call: one at loading.
[[maybe_unused]] const bool first_reading = (note_load(), true);
}  // namespace

void pretend_others_busy(int cpus) { pretended_busy.store(cpus < 0 ? -1 : cpus); }
bool others_pretended() { return pretended_busy.load(std::memory_order_relaxed) >= 0; }

}  // namespace qelto::threads
