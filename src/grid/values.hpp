// Plain scans of a grid's values, for the divergence checks of the operations.
// A large grid is scanned in bands of rows on several threads.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

#include "grid/grid.hpp"
#include "threads/bands.hpp"

namespace qelto {

namespace detail {

// Reading a value costs a fraction of a nanosecond, mostly memory.
constexpr double ns_per_value_scanned = 0.3;

inline threads::BandWork scan_work(int row0, int row1, int cols) {
    return {row0, row1 + 1, static_cast<double>(row1 + 1 - row0) * cols * ns_per_value_scanned, 1,
            true};
}

}  // namespace detail

// True when every cell of rows row0..row1 and columns col0..col1 is finite.
inline bool all_finite(const RealGrid& grid, int row0, int col0, int row1, int col1) {
    if (row1 < row0 || col1 < col0) return true;
    std::vector<char> finite(static_cast<std::size_t>(row1 + 1 - row0), 1);
    threads::for_each_band(detail::scan_work(row0, row1, col1 + 1 - col0), [&](int band, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            // Branch-free within a row, so that it vectorises: NaN and the
            // infinities fail the comparison.
            const double* row = grid.row(i);
            bool row_finite = true;
            for (int j = col0; j <= col1; ++j) row_finite &= std::fabs(row[j]) <= DBL_MAX;
            if (!row_finite) {
                finite[band] = 0;
                return;
            }
        }
    });
    return std::all_of(finite.begin(), finite.end(), [](char f) { return f != 0; });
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
    if (grid.size() == 0) return ValueRange{0.0, 0.0};
    const double first = grid.data()[0];
    int bands = 1;
    std::vector<ValueRange> parts(static_cast<std::size_t>(grid.rows()), ValueRange{first, first});
    threads::for_each_band(
        detail::scan_work(0, grid.rows() - 1, grid.cols()),
        [&](int band, int begin, int end) {
            // Plain comparisons vectorise where fmin and fmax do not; on finite
            // values they differ only in which zero they keep.
            double low = first, high = first;
            for (int i = begin; i < end; ++i) {
                const double* row = grid.row(i);
                for (int j = 0; j < grid.cols(); ++j) {
                    low = row[j] < low ? row[j] : low;
                    high = row[j] > high ? row[j] : high;
                }
            }
            parts[band] = ValueRange{low, high};
        },
        &bands);
    ValueRange range{first, first};
    for (int b = 0; b < bands; ++b) {
        range.low = parts[b].low < range.low ? parts[b].low : range.low;
        range.high = parts[b].high > range.high ? parts[b].high : range.high;
    }
    return range;
}

}  // namespace qelto
