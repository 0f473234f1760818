#include "threads/host_cpus.hpp"

#include "threads/bands.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace qelto::threads {

namespace {

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- Other programs' load -----------------------------------------------------

// How long a reading of the runnable tasks holds.
constexpr long long load_reading_ns = 1'000'000;
// The count jumps from reading to reading as short tasks come and go; the
// bands follow its average over about this long, so that they are not
// re-split at every chunk. An average older than load_forgotten_ns is stale.
constexpr double load_average_ns = 20'000'000.0;
constexpr long long load_forgotten_ns = 100'000'000;

std::mutex load_lock;  // of the reading below
long long load_read_at = -load_forgotten_ns;
double others_average = 0.0;  // other processes' runnable tasks
std::atomic<int> load_free{0};  // free CPUs at the last reading; 0 before any
std::atomic<int> load_runnable{0};
std::atomic<int> load_fd{-2};  // -2 not opened yet, -1 not readable

// The host's CPUs, read once: the system reads a file for it.
int online_cpus() {
    static const int online = [] {
#if defined(__linux__)
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n > 0) return static_cast<int>(n);
#endif
        return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }();
    return online;
}

// The kernel's count of runnable tasks (threads), the fourth field of
// /proc/loadavg ("running/total"); -1 when it cannot be read.
int read_runnable() {
#if defined(__linux__)
    int fd = load_fd.load(std::memory_order_acquire);
    if (fd == -2) {
        const int opened = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
        int expected = -2;
        if (!load_fd.compare_exchange_strong(expected, opened < 0 ? -1 : opened) && opened >= 0) close(opened);
        fd = load_fd.load(std::memory_order_acquire);
    }
    if (fd < 0) return -1;
    char text[128];
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return -1;
    text[got] = '\0';
    double loads[3];
    int running = 0, total = 0;
    if (std::sscanf(text, "%lf %lf %lf %d/%d", &loads[0], &loads[1], &loads[2], &running, &total) != 5) return -1;
    return running;
#else
    return -1;
#endif
}

// ---- The host budget ------------------------------------------------------------

enum class Budget { untried, usable, unusable };

// Guarded by budget_lock.
std::mutex budget_lock;
Budget budget_state = Budget::untried;
std::string budget_problem;
std::string budget_folder;
std::vector<int> slot_fds;     // one lock file per CPU of the affinity mask at opening
std::vector<bool> slot_taken;  // by a call of this process
unsigned scan_start = 0;
unsigned generation = 0;       // changes in a forked child: slots held before are not its own
bool warning_given = false;

// More slots than this are not opened: a call of that many bands is rare,
// and each slot is an open file.
constexpr int most_slots = 512;

std::string errno_text(int error) { return std::strerror(error); }

#if defined(__linux__)
bool is_own_folder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}
#endif

// The per-user place of the budget: $XDG_RUNTIME_DIR, else the user's runtime
// folder that it usually names, else /dev/shm, else the temporary folder.
// Read with the interpreter lock held, when there is one (it reads the environment).
std::string choose_folder() {
#if defined(__linux__)
    const std::string uid = std::to_string(static_cast<unsigned long>(geteuid()));
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/qelto-cpus";
    }
    if (const std::string run = "/run/user/" + uid; is_own_folder(run)) return run + "/qelto-cpus";
    struct stat info;
    if (stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode)) return "/dev/shm/qelto-cpus-" + uid;
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/qelto-cpus-" + uid;
#else
    return std::string();
#endif
}

// Opens the folder and its lock files; with budget_lock held.
void open_budget() {
    budget_folder = choose_folder();
#if defined(__linux__)
    const std::string& folder = budget_folder;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        budget_problem = "cannot create " + folder + ": " + errno_text(errno);
        return;
    }
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        const int error = errno;
        budget_problem = "cannot open " + folder + ": " +
                         (error == ELOOP || error == ENOTDIR ? std::string("not a folder (a symbolic link is refused)")
                                                             : errno_text(error));
        return;
    }
    struct stat info;
    if (fstat(dir, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        budget_problem = folder + " is not this user's alone (owner " + std::to_string(info.st_uid) + ", mode " +
                         mode + "; it must belong to user " + std::to_string(geteuid()) + " with mode 0700)";
        close(dir);
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE && static_cast<int>(cpus.size()) < most_slots; ++c) {
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
        }
    }
    if (cpus.empty()) {
        for (int c = 0; c < std::min(online_cpus(), most_slots); ++c) cpus.push_back(c);
    }
    std::vector<int> fds;
    for (int c : cpus) {
        const std::string name = "cpu-" + std::to_string(c);
        const int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            budget_problem = "cannot open " + folder + "/" + name + ": " + errno_text(errno);
            for (int f : fds) close(f);
            close(dir);
            return;
        }
        fds.push_back(fd);
    }
    close(dir);
    slot_fds = std::move(fds);
    slot_taken.assign(slot_fds.size(), false);
    scan_start = static_cast<unsigned>(getpid());
    budget_state = Budget::usable;
#else
    budget_problem = "CPUs are shared only on Linux";
#endif
}

// With budget_lock held.
bool budget_usable() {
    if (budget_state == Budget::untried) {
        open_budget();
        if (budget_state != Budget::usable) budget_state = Budget::unusable;
    }
    return budget_state == Budget::usable;
}

bool try_lock(int fd) {
#if defined(__linux__)
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
#else
    (void)fd;
    return false;
#endif
}

void unlock(int fd) {
#if defined(__linux__)
    flock(fd, LOCK_UN);
#else
    (void)fd;
#endif
}

}  // namespace

void note_load(int own_running) {
    std::unique_lock<std::mutex> reading(load_lock, std::try_to_lock);
    const long long now = steady_ns();
    // Another thread is reading, or has just read.
    if (!reading.owns_lock() || now - load_read_at < load_reading_ns) return;
    const int runnable = read_runnable();
    load_runnable.store(runnable, std::memory_order_relaxed);
    if (runnable < 0) return;
    const double others = std::max(0, runnable - std::max(0, own_running));
    const long long since = now - load_read_at;
    const double weight = since > load_forgotten_ns ? 1.0 : 1.0 - std::exp(-static_cast<double>(since) / load_average_ns);
    others_average += weight * (others - others_average);
    load_read_at = now;
    load_free.store(std::max(1, online_cpus() - static_cast<int>(std::lround(others_average))),
                    std::memory_order_relaxed);
}

int free_cpus(int own_running) {
    note_load(own_running);
    const int mask = affinity_cpus();
    const int free = load_free.load(std::memory_order_relaxed);
    return free > 0 ? std::min(mask, free) : mask;
}

bool host_overbooked() {
    const int runnable = load_runnable.load(std::memory_order_relaxed);
    return runnable > online_cpus();
}

int HeldCpus::adjust(int wanted) {
    wanted = std::max(0, wanted);
    if (static_cast<int>(slots_.size()) == wanted) return wanted;
    std::lock_guard<std::mutex> guard(budget_lock);
    if (generation_ != generation) {
        // Taken by the parent before a fork: not this process's to give back.
        slots_.clear();
        generation_ = generation;
    }
    while (static_cast<int>(slots_.size()) > wanted) {
        const int slot = slots_.back();
        slots_.pop_back();
        unlock(slot_fds[slot]);
        slot_taken[slot] = false;
    }
    if (static_cast<int>(slots_.size()) < wanted && budget_usable()) {
        const unsigned n = static_cast<unsigned>(slot_fds.size());
        for (unsigned k = 0; k < n && static_cast<int>(slots_.size()) < wanted; ++k) {
            const unsigned slot = (scan_start + k) % n;
            if (slot_taken[slot] || !try_lock(slot_fds[slot])) continue;
            slot_taken[slot] = true;
            slots_.push_back(static_cast<int>(slot));
        }
        ++scan_start;
    }
    return static_cast<int>(slots_.size());
}

std::string host_budget_problem() {
    std::lock_guard<std::mutex> guard(budget_lock);
    return budget_state == Budget::unusable ? budget_problem : std::string();
}

bool host_budget_warning_due() {
    std::lock_guard<std::mutex> guard(budget_lock);
    if (budget_state != Budget::unusable || warning_given) return false;
    warning_given = true;
    return true;
}

void prepare_host_budget() {
    std::lock_guard<std::mutex> guard(budget_lock);
    budget_usable();
}

void forget_host_budget_in_child() {
    // Only the forking thread came along, so nothing holds the lock's state
    // in use; it may have been held by another thread, though.
    new (&budget_lock) std::mutex();
#if defined(__linux__)
    // Closing a copy leaves the parent's lock in place: it belongs to the
    // open file, which the parent still has.
    for (int fd : slot_fds) close(fd);
#endif
    slot_fds.clear();
    slot_taken.clear();
    budget_state = Budget::untried;
    budget_problem.clear();
    ++generation;
}

long long thread_cpu_ns() {
#if defined(__linux__)
    timespec t;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0) return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
#endif
    return 0;
}

}  // namespace qelto::threads
