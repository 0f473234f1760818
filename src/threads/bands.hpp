// Running the steps of an iterative stage on several threads at once.
//
// Every stage is a sequence of Jacobi steps: each new value comes from the
// previous step only. Its rows are split into contiguous bands, one per
// thread, and each band waits only for its two neighbours to finish the step
// before it starts the next one. Which thread computes a row never changes a
// bit of it, so the result is the same for any number of bands.
//
// Threads come from one pool per process, created at the first call that can
// use it and sized from the CPUs the process may run on. The calling thread
// computes the first band itself; a call that runs one band starts no thread.
// Every further band needs a CPU of the host budget that all qelto processes
// share (host_budget.hpp), and the bands are sized to the CPUs that other
// programs leave free (machine.hpp) and shrunk when the system takes some off
// their CPUs.
#pragma once

#include "grid/grid.hpp"
#include "threads/machine.hpp"

namespace qelto::threads {

// The cap a caller asked for (the module's set_num_threads); 0 when unset.
void set_default_cap(int cap);
int default_cap();

// The cap of the stages this thread runs while the object lives; the module
// resolves it once per call from the setting, the environment and the
// affinity mask. The host budget's CPUs that the stages take are kept until
// the outermost one ends.
class CallCap {
public:
    explicit CallCap(int cap);
    ~CallCap();
    CallCap(const CallCap&) = delete;
    CallCap& operator=(const CallCap&) = delete;

private:
    int previous_;
};

// This thread's cap: a CallCap's, else default_cap() when set, else the
// affinity mask.
int call_cap();

// For tests: the stages this thread runs use exactly `bands` bands (fewer only
// where there are fewer rows), whatever the cap, the share or the work; 0
// goes back to deciding.
void set_exact_bands(int bands);

// The same for the object's lifetime.
class ExactBands {
public:
    explicit ExactBands(int bands);
    ~ExactBands();
    ExactBands(const ExactBands&) = delete;
    ExactBands& operator=(const ExactBands&) = delete;

private:
    int previous_;
};

// The rows [first_row, end_row) that a stage splits, and an estimate of one
// step's work on one thread, which sets how many threads it can feed: each
// band's step must be worth more than synchronising it with its neighbours
// costs on this machine (measured once per process), and the runner corrects
// the estimate by the steps' measured times. Bands need not be equally high
// (the rows are shared by the speed each thread shows), but each is at least
// min_rows_per_band high wherever the rows allow. A single pass over rows (a
// conversion or a scan) wakes the threads for one step only: each band must
// then be worth a wake-up.
struct BandWork {
    int first_row;
    int end_row;
    double ns_per_step;
    int min_rows_per_band = 1;
    bool one_pass = false;
};

// The most bands a run of this work may use on this thread now; a stage
// sizes its per-band scratch by it. At least 1.
int band_limit(const BandWork& work);

// One step of one band: rows [row_begin, row_end) of step `step` (0-based).
// Must not throw; it is called from worker threads.
using BandStep = void (*)(void* stage, int band, int row_begin, int row_end, int step);

// Runs steps 0..steps-1 of the stage in at most `limit` bands. stop() is
// called by the calling thread before each of its steps; when it throws, every
// band stops at its next step, and the exception leaves once they all have.
// How many bands run is re-decided every chunk of steps, from the calls
// running in the process, the host's load and the budget at that moment.
void run_bands(const BandWork& work, int limit, int steps, const StopCheck& stop, BandStep step, void* stage);

template <class Step>
void run_in_bands(const BandWork& work, int limit, int steps, const StopCheck& stop, Step& step) {
    run_bands(
        work, limit, steps, stop,
        [](void* stage, int band, int row_begin, int row_end, int s) {
            (*static_cast<Step*>(stage))(band, row_begin, row_end, s);
        },
        &step);
}

// One pass of rows(band, row_begin, row_end) over the rows of `work`, in as
// many bands as it feeds; `bands` receives that number first, for partial
// results per band.
template <class Rows>
void for_each_band(const BandWork& work, Rows rows, int* bands = nullptr) {
    const int limit = band_limit(work);
    if (bands != nullptr) *bands = limit;
    auto step = [&rows](int band, int row_begin, int row_end, int) { rows(band, row_begin, row_end); };
    run_in_bands(work, limit, 1, StopCheck(), step);
}

// Steps between two decisions on the number of bands.
constexpr int steps_per_chunk = 100;

// How many threads the pool holds now (for tests; workers are made on demand).
int pool_workers();

// What a futex wake-up and one hand-over between spinning threads cost on
// this machine, in nanoseconds, as measured once per process (for benchmarks).
double wake_cost_ns();
double exchange_cost_ns();

}  // namespace qelto::threads
