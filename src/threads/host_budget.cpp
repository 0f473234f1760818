#include "threads/host_budget.hpp"

#include "threads/machine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qelto::threads {

namespace {

// shared: a folder of lock files; private: no place could be used, and the
// process's calls share the CPUs among themselves only.
enum class Budget { untried, shared, private_only };

// Guarded by budget_lock.
std::mutex budget_lock;
Budget budget_state = Budget::untried;
std::string budget_problem;
std::string budget_folder;
std::vector<std::string> test_places;
int folder_fd = -1;
std::vector<int> slot_fds;     // by CPU number, -1 where not opened
std::vector<bool> slot_taken;  // by CPU number: by a call of this process
int slots_taken = 0;
unsigned scan_start = 0;
unsigned generation = 0;       // changes in a forked child: slots held before are not its own
bool warning_given = false;

std::string errno_text(int error) { return std::strerror(error); }

#if defined(__linux__)
void close_budget() {
    for (int& fd : slot_fds) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (folder_fd >= 0) close(folder_fd);
    folder_fd = -1;
    budget_state = Budget::untried;
}

bool is_own_folder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

// The per-user places of the budget, in the order tried.
std::vector<std::string> places() {
    if (!test_places.empty()) return test_places;
    std::vector<std::string> all;
    const std::string uid = std::to_string(static_cast<unsigned long>(geteuid()));
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        all.push_back(std::string(runtime) + "/qelto-cpus");
    }
    if (const std::string run = "/run/user/" + uid; is_own_folder(run)) all.push_back(run + "/qelto-cpus");
    all.push_back("/dev/shm/qelto-cpus-" + uid);
    const char* tmp = std::getenv("TMPDIR");
    all.push_back(std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/qelto-cpus-" + uid);
    return all;
}

// The lock file of one CPU in the open folder, read-only (flock needs no
// more) and 0600 whatever the umask; -1 when it cannot be had.
int open_slot(int cpu) {
    const std::string name = "cpu-" + std::to_string(cpu);
    int fd = openat(folder_fd, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EACCES) {
        // A file of ours that a process with a strict umask made unreadable.
        struct stat info;
        if (fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == geteuid() && fchmodat(folder_fd, name.c_str(), 0600, 0) == 0) {
            fd = openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
    }
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 0777) != 0600) fchmod(fd, 0600);
    return fd;
}

// Opens one place; empty on success, else why not.
std::string open_place(const std::string& folder, const std::vector<int>& mask) {
    const bool made = mkdir(folder.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return "cannot create " + folder + ": " + errno_text(errno);
    struct stat link;
    if (lstat(folder.c_str(), &link) != 0) return "cannot open " + folder + ": " + errno_text(errno);
    if (S_ISLNK(link.st_mode)) return folder + " is a symbolic link";
    if (!S_ISDIR(link.st_mode)) return folder + " is not a folder";
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return "cannot open " + folder + ": " + errno_text(errno);
    struct stat info;
    if (fstat(dir, &info) != 0 || info.st_uid != geteuid()) {
        close(dir);
        return folder + " belongs to user " + std::to_string(info.st_uid) + ", not to this user (" +
               std::to_string(geteuid()) + ")";
    }
    if ((info.st_mode & 077) != 0 && !made) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        close(dir);
        return folder + " is open to other users (mode " + mode + ")";
    }
    // The umask does not decide the folder's mode: a folder another process
    // made 0500 would keep every later one out.
    if ((info.st_mode & 07777) != 0700 && fchmod(dir, 0700) != 0) {
        const int error = errno;
        close(dir);
        return "cannot make " + folder + " mode 0700: " + errno_text(error);
    }
    folder_fd = dir;
    // One file must open, or the place is no use.
    const int fd = mask.empty() ? -1 : open_slot(mask.front());
    if (fd < 0) {
        const std::string why = "cannot open the lock files in " + folder + ": " + errno_text(errno);
        close(dir);
        folder_fd = -1;
        return why;
    }
    slot_fds.assign(std::max(slot_fds.size(), static_cast<std::size_t>(mask.front()) + 1), -1);
    slot_fds[static_cast<std::size_t>(mask.front())] = fd;
    budget_folder = folder;
    return std::string();
}

// With budget_lock held: the first place that can be used, else none.
void open_budget(const std::vector<int>& mask) {
    close_budget();
    budget_problem.clear();
    for (const std::string& folder : places()) {
        const std::string why = open_place(folder, mask);
        if (why.empty()) {
            budget_state = Budget::shared;
            return;
        }
        if (budget_problem.empty()) budget_problem = why;
    }
    budget_state = Budget::private_only;
}

// With budget_lock held, while the process holds no slot: the folder was
// deleted or replaced by another, so its files no longer count anything.
bool folder_moved() {
    struct stat now, open_one;
    return stat(budget_folder.c_str(), &now) != 0 || fstat(folder_fd, &open_one) != 0 ||
           now.st_dev != open_one.st_dev || now.st_ino != open_one.st_ino;
}

// The fork waits for the budget's state to be whole: the child gets only the
// forking thread, and a copy half-changed by another would stay so.
void hold_budget_for_fork() { budget_lock.lock(); }
void release_budget_after_fork() { budget_lock.unlock(); }

void forget_budget_in_child() {
    // Closing the copies leaves the parent's locks in place (a flock belongs
    // to the open file, which the parent still has); unlocking them would
    // drop the parent's.
    budget_lock.unlock();
    close_budget();
    slot_fds.clear();
    slot_taken.clear();
    slots_taken = 0;
    budget_problem.clear();
    ++generation;
}

[[maybe_unused]] const int fork_handlers_registered =
    pthread_atfork(hold_budget_for_fork, release_budget_after_fork, forget_budget_in_child);
#endif

// With budget_lock held: the budget open, its folder the one at its path,
// and the lock files of the mask's CPUs open.
void make_ready(const std::vector<int>& mask) {
#if defined(__linux__)
    if (budget_state == Budget::untried || (budget_state == Budget::shared && slots_taken == 0 && folder_moved())) {
        open_budget(mask);
    }
    const std::size_t size = static_cast<std::size_t>(mask.back()) + 1;
    if (slot_taken.size() < size) slot_taken.resize(size, false);
    if (budget_state != Budget::shared) return;
    if (slot_fds.size() < size) slot_fds.resize(size, -1);
    for (int c : mask) {
        if (slot_fds[static_cast<std::size_t>(c)] < 0) slot_fds[static_cast<std::size_t>(c)] = open_slot(c);
    }
#else
    budget_state = Budget::private_only;
    budget_problem = "CPUs are shared with other processes only on Linux";
    if (slot_taken.size() < static_cast<std::size_t>(mask.back()) + 1) slot_taken.resize(mask.back() + 1, false);
#endif
}

bool try_take(int cpu) {
    if (budget_state != Budget::shared) return true;
#if defined(__linux__)
    const int fd = slot_fds[static_cast<std::size_t>(cpu)];
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
#else
    return false;
#endif
}

void give_back(int cpu) {
#if defined(__linux__)
    if (budget_state == Budget::shared && static_cast<std::size_t>(cpu) < slot_fds.size() &&
        slot_fds[static_cast<std::size_t>(cpu)] >= 0) {
        flock(slot_fds[static_cast<std::size_t>(cpu)], LOCK_UN);
    }
#endif
    slot_taken[static_cast<std::size_t>(cpu)] = false;
    --slots_taken;
}

}  // namespace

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
        give_back(slots_.back());
        slots_.pop_back();
    }
    if (static_cast<int>(slots_.size()) < wanted) {
        const std::vector<int> mask = mask_cpu_list();
        make_ready(mask);
        const unsigned n = static_cast<unsigned>(mask.size());
        for (unsigned k = 0; k < n && static_cast<int>(slots_.size()) < wanted; ++k) {
            const int cpu = mask[(scan_start + k) % n];
            if (slot_taken[static_cast<std::size_t>(cpu)] || !try_take(cpu)) continue;
            slot_taken[static_cast<std::size_t>(cpu)] = true;
            ++slots_taken;
            slots_.push_back(cpu);
        }
        ++scan_start;
    }
    return static_cast<int>(slots_.size());
}

std::string host_budget_problem() {
    std::lock_guard<std::mutex> guard(budget_lock);
    return budget_state == Budget::private_only ? budget_problem : std::string();
}

bool host_budget_warning_due() {
    std::lock_guard<std::mutex> guard(budget_lock);
    if (budget_state != Budget::private_only || warning_given) return false;
    warning_given = true;
    return true;
}

void prepare_host_budget() {
    std::lock_guard<std::mutex> guard(budget_lock);
    if (budget_state == Budget::untried) make_ready(mask_cpu_list());
}

void use_budget_places(const std::vector<std::string>& folders) {
    std::lock_guard<std::mutex> guard(budget_lock);
    test_places = folders;
    if (slots_taken == 0) {
#if defined(__linux__)
        close_budget();
#endif
        budget_state = Budget::untried;
    }
}

}  // namespace qelto::threads
