// What the machine gives this process: the CPUs it may run on, the ceiling
// of its control group's quota, and how much of those CPUs other programs
// keep busy. Below both the band runner and the host budget.
#pragma once

#include <vector>

namespace qelto::threads {

// The CPUs of this process's affinity mask, sorted; read afresh each time
// (one system call), so that a widened or narrowed mask counts at once.
std::vector<int> mask_cpu_list();

// How many of them, at least 1.
int affinity_cpus();

// The most CPUs the control group lets this process use (a v2 cpu.max or v1
// CFS quota anywhere along its path), rounded down, at least 1; 0 when no
// quota is set. Read again at most once a second.
int quota_cpus();

// The CPUs this process may use that other programs leave free now: the
// mask's CPUs less the others' busy time on them (the kernel's per-CPU
// times, less this process's own CPU time, over about the last tenth of a
// second), within the quota. At least 1. Cheap when called often: a
// new reading is taken at most every few milliseconds.
int free_cpus();

// Takes a reading for that average when the last is old enough.
void note_load();

// This thread's CPU time, in nanoseconds (0 where the system cannot tell).
long long thread_cpu_ns();

long long now_ns();

// For tests: free_cpus() as if other programs kept `cpus` CPUs of the mask
// busy, whatever the host's load (the quota still holds); -1 goes back to
// the machine's own figures.
// A band then never counts as taken off its CPU either.
void pretend_others_busy(int cpus);
bool others_pretended();

}  // namespace qelto::threads
