/*
 * Fills each output pixel from the original cell that its displacement, rounded to whole pixels,
 * points back to.
 */
#include "optflow/warp.hpp"

#include <cmath>

namespace qelto {

void warp_backward(const IntGrid& original, const RealGrid& u, const RealGrid& v, double h, int rows, int cols,
                   IntGrid& warped) {
    const double row_count = rows;
    const double col_count = cols;
    for (int i = 0; i < rows; ++i) {
        const double* u_row = u.row(i);
        const double* v_row = v.row(i);
        std::int32_t* out = warped.row(i);
        for (int j = 0; j < cols; ++j) {
            const double si = static_cast<double>(i) - std::round(v_row[j] / h);
            const double sj = static_cast<double>(j) - std::round(u_row[j] / h);
            // NaN fails every comparison, so it lands outside as well.
            const bool inside = si >= 0.0 && si < row_count && sj >= 0.0 && sj < col_count;
            // The casts come only after the range test, because converting NaN or an out-of-range
            // double to int is undefined. With i 5 and v / h 2.5 the source row is 2.
            out[j] = inside ? original(static_cast<int>(si), static_cast<int>(sj)) : 0;
        }
    }
}

}  // namespace qelto
