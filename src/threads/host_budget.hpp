// The host budget: every qelto call of every process of a user on one host
// draws its extra threads from one folder with one lock file per CPU. A call
// holds a CPU while it holds the file's flock, and the kernel drops the lock
// however the process ends, SIGKILL included, so a dead process never keeps
// a CPU.
#pragma once

#include <string>
#include <vector>

namespace qelto::threads {

// The CPUs of the host budget that one call holds, among those of the
// affinity mask. The first CPU is the calling thread's; each further one lets
// it run one more band. A call that holds none still runs its own band.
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
    std::vector<int> slots_;   // CPU numbers
    unsigned generation_ = 0;  // of the budget the slots came from
};

// Empty while the budget is shared with the user's other processes (or
// before anything tried); else why no place for it could be used, in a
// sentence. The process's calls then share the CPUs among themselves only.
std::string host_budget_problem();

// True once per process, the first time it is asked after no place could be
// used: the module warns then.
bool host_budget_warning_due();

// Opens the budget if nothing has tried yet, so that a problem shows before a call.
void prepare_host_budget();

// For tests: the folders tried in turn instead of the usual places; empty
// goes back to them. The budget is opened afresh at its next use.
void use_budget_places(const std::vector<std::string>& folders);

}  // namespace qelto::threads
