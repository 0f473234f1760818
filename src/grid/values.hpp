// Plain scans of a grid's values, for the divergence checks of the operations.
#pragma once

#include <cmath>
#include <cstddef>

#include "grid/grid.hpp"

namespace qelto {

// True when every cell of rows row0..row1 and columns col0..col1 is finite.
inline bool all_finite(const RealGrid& grid, int row0, int col0, int row1, int col1) {
    for (int i = row0; i <= row1; ++i) {
        const double* row = grid.row(i);
        for (int j = col0; j <= col1; ++j) {
            if (!std::isfinite(row[j])) return false;
        }
    }
    return true;
}

inline bool all_finite(const RealGrid& grid) {
    return all_finite(grid, 0, 0, grid.rows() - 1, grid.cols() - 1);
}

// The smallest and largest value of a grid of finite values.
struct ValueRange {
    double low;
    double high;
};

inline ValueRange value_range(const RealGrid& grid) {
    ValueRange range{0.0, 0.0};
    if (grid.size() == 0) return range;
    range.low = range.high = grid.data()[0];
    for (std::size_t k = 0; k < grid.size(); ++k) {
        range.low = std::fmin(range.low, grid.data()[k]);
        range.high = std::fmax(range.high, grid.data()[k]);
    }
    return range;
}

}  // namespace qelto
