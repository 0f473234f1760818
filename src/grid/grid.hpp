// The two grid types every operation computes on, and the few helpers that
// kernels share. Plain C++: no Python here.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace qelto {

// A rows x cols grid held in one row-major block; row(i) gives row access.
template <class T>
class Grid {
public:
    Grid() = default;
    // Throws std::bad_alloc when the grid cannot be held, however large it is.
    Grid(int rows, int cols, T fill = T()) : rows_(rows), cols_(cols) {
        const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        if (count > values_.max_size()) throw std::bad_alloc();
        values_.assign(count, fill);
    }

    int rows() const { return rows_; }
    int cols() const { return cols_; }

    T* row(int i) { return values_.data() + static_cast<std::size_t>(i) * cols_; }
    const T* row(int i) const { return values_.data() + static_cast<std::size_t>(i) * cols_; }

    T& operator()(int i, int j) { return row(i)[j]; }
    const T& operator()(int i, int j) const { return row(i)[j]; }

    T* data() { return values_.data(); }
    const T* data() const { return values_.data(); }
    std::size_t size() const { return values_.size(); }

    void swap(Grid& other) noexcept {
        std::swap(rows_, other.rows_);
        std::swap(cols_, other.cols_);
        values_.swap(other.values_);
    }

private:
    int rows_ = 0;
    int cols_ = 0;
    std::vector<T> values_;
};

using RealGrid = Grid<double>;
using IntGrid = Grid<std::int32_t>;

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
