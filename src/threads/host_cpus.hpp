// What the rest of the machine leaves to this process's bands.
//
// Every qelto call of every process of a user on one host draws its extra
// threads from one budget: a folder with one lock file per CPU. A call holds
// a CPU while it holds the file's flock, and the kernel drops the lock however
// the process ends, SIGKILL included, so a dead process never keeps a CPU.
// Other programs' load is read from the kernel's count of runnable tasks.
#pragma once

#include <string>
#include <vector>

namespace qelto::threads {

// The CPUs of the host that this process may use now: those of its affinity
// mask, less the runnable tasks of other processes (the kernel's count, less
// `own_running`, this process's threads in runs). At least 1. Readings are
// kept for about a millisecond, so that calling it at every chunk is cheap.
int free_cpus(int own_running);

// Takes a reading of the load for that average, if the last is a millisecond
// old; cheaper than free_cpus, for calling through a run.
void note_load(int own_running);

// Whether more threads are runnable on the host than it has CPUs, at the
// last reading: a waiting thread should give its CPU up at once then.
bool host_overbooked();

// The CPUs of the host budget that one call holds. The first CPU is the
// calling thread's; each further one lets it run one more band. A call that
// holds none still runs its own band.
class HeldCpus {
public:
    HeldCpus() = default;
    ~HeldCpus() { release_all(); }
    HeldCpus(const HeldCpus&) = delete;
    HeldCpus& operator=(const HeldCpus&) = delete;

    int count() const { return static_cast<int>(slots_.size()); }
    // Takes free CPUs of the budget, never waiting, or gives back the last
    // ones taken, until it holds `wanted` (or no more are free). Returns count().
    int adjust(int wanted);
    void release_all() { adjust(0); }

private:
    std::vector<int> slots_;
    unsigned generation_ = 0;  // of the budget the slots came from
};

// Empty while the budget can be used (or before anything tried); else why not,
// in a sentence. Calls then run one band.
std::string host_budget_problem();

// True once per process, the first time it is asked after the budget turned
// out unusable: the module warns then.
bool host_budget_warning_due();

// Opens the budget if nothing has tried yet, so that a problem shows before a call.
void prepare_host_budget();

// In a forked child: the parent's open lock files are closed without
// touching the parent's locks, and the budget is opened afresh when needed.
void forget_host_budget_in_child();

// This thread's CPU time, in nanoseconds (0 where the system cannot tell).
long long thread_cpu_ns();

}  // namespace qelto::threads
