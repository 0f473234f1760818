// The two grid types every operation computes on, and the few helpers that
// kernels share. Plain C++: no Python here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>  // for the kernels that include only this header

namespace qelto {

// The allocation failure of a grid, naming its size. It is a std::bad_alloc,
// so the binding layer reports it as MemoryError with this text.
class grid_alloc_error : public std::bad_alloc {
public:
    grid_alloc_error(int rows, int cols) {
        std::snprintf(text_, sizeof text_, "not enough memory for a %d x %d grid", rows, cols);
    }
    const char* what() const noexcept override { return text_; }

private:
    char text_[64];
};

// A rows x cols grid held in one row-major block; row(i) gives row access.
// The block comes from calloc rather than operator new: a zero-filled grid then
// costs no page until it is written, and a request that cannot be met is a
// plain null (also under AddressSanitizer, whose operator new aborts instead of
// throwing), which becomes std::bad_alloc here.
template <class T>
class Grid {
public:
    Grid() = default;
    // Throws std::bad_alloc when the grid cannot be held, however large it is.
    Grid(int rows, int cols, T fill = T()) : rows_(rows), cols_(cols) {
        const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        allocate(count);
        if (!(fill == T())) std::fill(values_, values_ + count, fill);
    }
    Grid(const Grid& other) : rows_(other.rows_), cols_(other.cols_) {
        allocate(other.size_);
        std::copy(other.values_, other.values_ + size_, values_);
    }
    Grid(Grid&& other) noexcept { swap(other); }
    Grid& operator=(Grid other) noexcept {
        swap(other);
        return *this;
    }
    ~Grid() { std::free(values_); }

    int rows() const { return rows_; }
    int cols() const { return cols_; }

    T* row(int i) { return values_ + static_cast<std::size_t>(i) * cols_; }
    const T* row(int i) const { return values_ + static_cast<std::size_t>(i) * cols_; }

    T& operator()(int i, int j) { return row(i)[j]; }
    const T& operator()(int i, int j) const { return row(i)[j]; }

    T* data() { return values_; }
    const T* data() const { return values_; }
    std::size_t size() const { return size_; }

    void swap(Grid& other) noexcept {
        std::swap(rows_, other.rows_);
        std::swap(cols_, other.cols_);
        std::swap(size_, other.size_);
        std::swap(values_, other.values_);
    }

private:
    static_assert(std::is_trivially_copyable<T>::value, "grids hold plain numbers");

    void allocate(std::size_t count) {
        if (count == 0) return;
        // calloc checks count * sizeof(T) for overflow itself.
        values_ = static_cast<T*>(std::calloc(count, sizeof(T)));
        if (values_ == nullptr) throw grid_alloc_error(rows_, cols_);
        size_ = count;
    }

    int rows_ = 0;
    int cols_ = 0;
    std::size_t size_ = 0;
    T* values_ = nullptr;
};

using RealGrid = Grid<double>;
using IntGrid = Grid<std::int32_t>;

// The border rule of the explicit smoothing schemes: the first and last row
// (columns 1 .. cols - 2) and then the first and last column (every row, so
// the corners too) take their inward neighbour from `from`, the grid as it
// stood before the step. Only rows begin..end-1 of `to` are written, so that
// bands of rows can each apply it to their own. Needs rows >= 2 and cols >= 2.
template <class S, class T>
void copy_inward_borders(const Grid<S>& from, Grid<T>& to, int rows, int cols, int begin, int end) {
    if (begin == 0) {
        const S* second = from.row(1);
        T* top = to.row(0);
        for (int j = 1; j < cols - 1; ++j) top[j] = second[j];
    }
    if (end == rows) {
        const S* second_last = from.row(rows - 2);
        T* bottom = to.row(rows - 1);
        for (int j = 1; j < cols - 1; ++j) bottom[j] = second_last[j];
    }
    for (int i = begin; i < end; ++i) {
        const S* source = from.row(i);
        T* out = to.row(i);
        out[0] = source[1];
        out[cols - 1] = source[cols - 2];
    }
}

template <class S, class T>
void copy_inward_borders(const Grid<S>& from, Grid<T>& to, int rows, int cols) {
    copy_inward_borders(from, to, rows, cols, 0, rows);
}

// The value every double-to-int conversion gives for NaN, an infinity or a
// whole value outside the 32-bit range.
constexpr std::int32_t int_out_of_range = INT32_MIN;

// A whole-valued double as a 32-bit int, or int_out_of_range.
inline std::int32_t whole_to_int(double whole) {
    if (whole >= -2147483648.0 && whole <= 2147483647.0) {
        return static_cast<std::int32_t>(whole);
    }
    return int_out_of_range;  // NaN fails both comparisons
}

// Rounding half away from zero, as std::round does.
inline std::int32_t round_to_int(double v) { return whole_to_int(std::round(v)); }
inline std::int32_t truncate_to_int(double v) { return whole_to_int(std::trunc(v)); }
inline std::int32_t ceil_to_int(double v) { return whole_to_int(std::ceil(v)); }

// Polled by the long kernels once per step. The module layer supplies one that
// may throw to abandon the call (a pending Ctrl+C); the default does nothing.
// Call it only where an exception may leave: never from a destructor or a
// noexcept function, and with every grid of the call owned by an object.
class StopCheck {
public:
    using Poll = void (*)(void* context);
    StopCheck() = default;
    StopCheck(Poll poll, void* context) : poll_(poll), context_(context) {}
    void operator()() const {
        if (poll_ != nullptr) poll_(context_);
    }

private:
    Poll poll_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace qelto
