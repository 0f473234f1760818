#include "contour/contour_mask.hpp"

namespace qelto {

void contour_mask(const RealGrid& phi, RealGrid& mask) {
    const int rows = phi.rows();
    const int cols = phi.cols();
    if (cols == 0) return;
    for (int i = 1; i < rows; ++i) {
        const double* above = phi.row(i - 1);
        const double* here = phi.row(i);
        double* out = mask.row(i);
        out[0] = 0.0;
        for (int j = 1; j < cols; ++j) {
            const double p = here[j];
            // A zero or NaN product marks nothing: the comparison is strict and ordered.
            const bool crossed = (above[j] * p < 0.0) || (here[j - 1] * p < 0.0);
            out[j] = crossed ? 255.0 : 0.0;
        }
    }
    if (rows > 0) {
        double* first = mask.row(0);
        for (int j = 0; j < cols; ++j) first[j] = 0.0;
    }
}

}  // namespace qelto
