// How many threads one call may use: the module's set_num_threads and
// get_num_threads, and the cap each call takes from them, the environment and
// the CPUs the process may run on.
#pragma once

namespace qelto {

// The cap of a call starting now: set_num_threads's value when one was set,
// else QELTO_NUM_THREADS, else the first value of OMP_NUM_THREADS, else the
// CPUs in the affinity mask. Read with the interpreter lock held (the
// environment may change under it otherwise). Throws std::invalid_argument
// for a QELTO_NUM_THREADS that is not a whole number of at least 1.
int resolve_thread_cap();

void set_num_threads(int n);
int get_num_threads();

}  // namespace qelto
