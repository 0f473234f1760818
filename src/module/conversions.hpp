// Arrays to grids and back, and the call frame around every operation.
// Python and NumPy appear in src/module only; the grids below it are plain C++.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "grid/grid.hpp"
#include "module/thread_cap.hpp"
#include "threads/bands.hpp"

namespace qelto {

namespace py = pybind11;

// The image parameter type: float64 with forced casting, any memory layout.
using ImageArray = py::array_t<double, py::array::forcecast>;

struct ImageShape {
    int rows;
    int cols;
};

// The shared entry check of every operation: exactly two dimensions, each
// fitting a 32-bit int. Throws std::invalid_argument (ValueError) otherwise.
// Looks at nothing but the array's rank and shape.
ImageShape image_shape(const ImageArray& image, const char* name = "image");

// Element (i, j) of the image as NumPy shows it, read through its strides.
RealGrid grid_from_array(const ImageArray& image);
// The same, each value rounded half away from zero; NaN, infinities and values
// outside the 32-bit range give -2147483648.
IntGrid int_grid_from_array(const ImageArray& image);

// A new C-contiguous, writable float64 array of shape (rows, cols) over a
// buffer that a capsule owns. The grid must hold at least rows x cols values.
py::array_t<double> array_from_grid(const RealGrid& grid, int rows, int cols);
py::array_t<double> array_from_grid(const IntGrid& grid, int rows, int cols);

// Takes the interpreter lock back for this thread. While the interpreter shuts
// down it ends every other thread that asks for the lock by pthread_exit, which
// unwinds the C++ stack: through a destructor that would abort the process, and
// elsewhere it would drop references without the lock. Such a thread waits here
// instead until the process ends, as newer interpreters make it do.
void take_lock_back(PyThreadState* state) noexcept;

// Releases the interpreter lock for its lifetime.
class LockRelease {
public:
    LockRelease() : state_(PyEval_SaveThread()) {}
    ~LockRelease() { take_lock_back(state_); }
    LockRelease(const LockRelease&) = delete;
    LockRelease& operator=(const LockRelease&) = delete;

private:
    PyThreadState* state_;
};

// Runs compute(stop) with the interpreter lock released. The lock is taken back
// on every way out, an exception included. On the main thread, stop() polls for
// pending signals every few milliseconds, so Ctrl+C ends a long call with
// KeyboardInterrupt (or a signal handler's exception); elsewhere it does nothing,
// since only the main thread runs signal handlers.
class InterruptPoller {
public:
    InterruptPoller();  // with the lock held
    StopCheck check();

private:
    static void poll(void* self);
    PyThreadState* state_;
    bool active_;
    long long next_poll_ns_;
};

// Opens the CPU budget that qelto processes share, with the lock held (it
// reads the environment), and warns once per process when no place for it
// could be used: calls then share the CPUs within the process only.
void warn_if_budget_not_shared();

// The call's thread cap is resolved first, with the lock held, since it reads
// the environment.
template <class Compute>
auto without_gil(Compute&& compute) {
    const int resolved = resolve_thread_cap();
    if (resolved > 1) warn_if_budget_not_shared();
    const threads::CallCap cap(resolved);
    InterruptPoller poller;
    const StopCheck stop = poller.check();
    LockRelease release;
    return std::forward<Compute>(compute)(stop);
}

}  // namespace qelto
