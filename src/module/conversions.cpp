#include "module/conversions.hpp"

#include "threads/host_budget.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <stdexcept>
#include <string>

namespace qelto {

namespace {

constexpr long long poll_interval_ns = 5'000'000;        // 5 ms
constexpr long long max_poll_interval_ns = 250'000'000;  // 250 ms

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool on_main_thread() {
    py::object threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Copying a value costs about a nanosecond, mostly memory.
threads::BandWork copy_work(int rows, int cols) {
    return {0, rows, static_cast<double>(rows) * cols * 1.0, 1, true};
}

template <class T, class Convert>
Grid<T> convert_image(const ImageArray& image, Convert convert) {
    const ImageShape shape = image_shape(image);
    Grid<T> grid(shape.rows, shape.cols);
    if (grid.size() == 0) return grid;
    const char* base = reinterpret_cast<const char*>(image.data());
    const py::ssize_t row_stride = image.strides(0);
    const py::ssize_t col_stride = image.strides(1);
    // Only plain memory is touched, so the rows may go to the pool's threads
    // while this one holds the interpreter lock.
    const threads::CallCap cap(resolve_thread_cap());
    threads::for_each_band(copy_work(shape.rows, shape.cols), [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            const char* source = base + row_stride * i;
            T* target = grid.row(i);
            for (int j = 0; j < shape.cols; ++j) {
                double value;
                std::memcpy(&value, source + col_stride * j, sizeof value);
                target[j] = convert(value);
            }
        }
    });
    return grid;
}

template <class T>
py::array_t<double> make_array(const Grid<T>& grid, int rows, int cols) {
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (count > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(double)) throw std::bad_alloc();
    // The interpreter's raw allocator, so that tracemalloc accounts for result
    // buffers; it returns a unique pointer for a zero-byte request.
    auto* buffer = static_cast<double*>(PyMem_RawMalloc(count * sizeof(double)));
    if (buffer == nullptr) throw std::bad_alloc();
    try {
        const threads::CallCap cap(resolve_thread_cap());
        threads::for_each_band(copy_work(rows, cols), [&](int, int begin, int end) {
            for (int i = begin; i < end; ++i) {
                const T* source = grid.row(i);
                double* target = buffer + static_cast<std::size_t>(i) * cols;
                for (int j = 0; j < cols; ++j) target[j] = static_cast<double>(source[j]);
            }
        });
    } catch (...) {
        PyMem_RawFree(buffer);
        throw;
    }
    py::capsule owner;
    try {
        owner = py::capsule(buffer, [](void* p) { PyMem_RawFree(p); });
    } catch (...) {
        PyMem_RawFree(buffer);
        throw;
    }
    const py::ssize_t row_bytes = static_cast<py::ssize_t>(cols) * static_cast<py::ssize_t>(sizeof(double));
    return py::array_t<double>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)},
                     {row_bytes, static_cast<py::ssize_t>(sizeof(double))}, buffer, owner);
}

}  // namespace

ImageShape image_shape(const ImageArray& image, const char* name) {
    const py::ssize_t rank = image.ndim();
    if (rank != 2) {
        throw std::invalid_argument(std::string(name) + " must be a 2-D array (rank 2), got rank " +
                                    std::to_string(rank));
    }
    const py::ssize_t rows = image.shape(0);
    const py::ssize_t cols = image.shape(1);
    if (rows > INT32_MAX || cols > INT32_MAX) {
        throw std::invalid_argument(std::string(name) + " has shape (" + std::to_string(rows) + ", " +
                                    std::to_string(cols) + "); each side must fit a 32-bit int");
    }
    return {static_cast<int>(rows), static_cast<int>(cols)};
}

RealGrid grid_from_array(const ImageArray& image) {
    return convert_image<double>(image, [](double v) { return v; });
}

IntGrid int_grid_from_array(const ImageArray& image) {
    return convert_image<std::int32_t>(image, [](double v) { return round_to_int(v); });
}

py::array_t<double> array_from_grid(const RealGrid& grid, int rows, int cols) { return make_array(grid, rows, cols); }
py::array_t<double> array_from_grid(const IntGrid& grid, int rows, int cols) { return make_array(grid, rows, cols); }

void warn_if_budget_not_shared() {
    if (threads::affinity_cpus() <= 1) return;
    threads::prepare_host_budget();
    if (!threads::host_budget_warning_due()) return;
    const std::string message = "qelto: no folder for the CPU budget that qelto processes on this machine share "
                                "could be used (" + threads::host_budget_problem() +
                                "), so this process's calls share the CPUs with no other process. Remove that "
                                "folder or give it to this user alone with mode 0700, or set XDG_RUNTIME_DIR to a "
                                "folder of this user's";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) == -1) throw py::error_already_set();
}

void take_lock_back(PyThreadState* state) noexcept {
#if defined(__GLIBCXX__)
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // The unwinding must not end here, and must not go on: wait for exit().
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
#else
    PyEval_RestoreThread(state);
#endif
}

InterruptPoller::InterruptPoller()
    : state_(PyThreadState_Get()), active_(on_main_thread()), next_poll_ns_(now_ns() + poll_interval_ns) {}

StopCheck InterruptPoller::check() {
    if (!active_) return StopCheck();
    return StopCheck(&InterruptPoller::poll, this);
}

void InterruptPoller::poll(void* self) {
    auto* poller = static_cast<InterruptPoller*>(self);
    const long long start = now_ns();
    if (start < poller->next_poll_ns_) return;
    take_lock_back(poller->state_);
    if (PyErr_CheckSignals() != 0) {
        py::error_already_set error;  // takes the pending exception with the lock held
        PyEval_SaveThread();
        throw error;
    }
    PyEval_SaveThread();
    // Taking the lock costs a microsecond when no other thread wants it, but up
    // to a switch interval while another thread runs Python. The next poll is
    // timed from the end of this one and pushed back so that waiting stays near
    // 2% of the call; Ctrl+C then still ends the call within a quarter second.
    const long long end = now_ns();
    poller->next_poll_ns_ = end + std::clamp((end - start) * 50, poll_interval_ns, max_poll_interval_ns);
}

}  // namespace qelto
