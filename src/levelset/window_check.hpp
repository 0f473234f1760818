// Argument checks shared by the stages: a window (with `ring` extra pixels on
// every side) must lie inside a rows x cols grid.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "grid/grid.hpp"

namespace qelto::detail {

inline std::string window_text(std::int64_t top, std::int64_t left, std::int64_t span) {
    return "rows " + std::to_string(top) + ".." + std::to_string(top + span) + ", columns " +
           std::to_string(left) + ".." + std::to_string(left + span);
}

// Wide arithmetic: top + span may not fit an int.
inline void check_window(const char* stage, int rows, int cols, int top, int left, int span, int ring) {
    if (span < 0) {
        throw std::invalid_argument(std::string(stage) + ": window span must be >= 0, got " +
                                    std::to_string(span));
    }
    const std::int64_t t = top, l = left, s = span, r = ring;
    if (t - r < 0 || l - r < 0 || t + s + r > rows - 1 || l + s + r > cols - 1) {
        std::string what = std::string(stage) + ": window " + window_text(t, l, s);
        if (ring > 0) what += " with its " + std::to_string(ring) + "-pixel ring";
        throw std::invalid_argument(what + " does not fit inside the " + std::to_string(rows) + " x " +
                                    std::to_string(cols) + " grid");
    }
}

template <class T>
inline void check_shape(const char* stage, const char* name, const Grid<T>& grid, int rows, int cols) {
    if (grid.rows() != rows || grid.cols() != cols) {
        throw std::invalid_argument(std::string(stage) + ": " + name + " is " + std::to_string(grid.rows()) +
                                    " x " + std::to_string(grid.cols()) + ", expected " +
                                    std::to_string(rows) + " x " + std::to_string(cols));
    }
}

}  // namespace qelto::detail
