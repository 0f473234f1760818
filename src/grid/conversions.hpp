// Arrays to grids and back, and the call frame around every operation.
// This is the only place, with src/module, where Python and NumPy appear.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "grid/grid.hpp"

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

// Runs compute(stop) with the interpreter lock released. The lock is taken back
// on every way out, an exception included. On the main thread, stop() polls for
// pending signals every few milliseconds, so Ctrl+C ends a long call with
// KeyboardInterrupt; elsewhere it does nothing.
class InterruptPoller {
public:
    InterruptPoller();
    StopCheck check();

private:
    static void poll(void* self);
    bool active_;
    long long next_poll_ns_ = 0;
};

template <class Compute>
auto without_gil(Compute&& compute) {
    InterruptPoller poller;  // constructed with the lock held
    const StopCheck stop = poller.check();
    py::gil_scoped_release release;
    return std::forward<Compute>(compute)(stop);
}

}  // namespace qelto
