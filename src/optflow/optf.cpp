/*
 * Estimates the displacement between two images inside a box and warps a third image along it.
 * Shapes and box are checked first, then both images are scaled by the longer side, the box
 * interior is seeded, estimate_flow refines the field in place and warp_backward applies it to the
 * unscaled original. The caller's t and m stay scaled afterwards.
 */
#include "optflow/optf.hpp"

#include <cmath>
#include <stdexcept>

#include "grid/values.hpp"
#include "optflow/estimate_flow.hpp"
#include "optflow/warp.hpp"

namespace qelto {

namespace {

// The largest displacement on the grid, in pixels; NaN if any is not finite.
double largest_displacement(const RealGrid& f, double h) {
    // std::fmax drops a NaN operand, so a non-finite cell has to end the scan at once instead of
    // going through it.
    double largest = 0.0;
    for (int i = 0; i < f.rows(); ++i) {
        const double* row = f.row(i);
        for (int j = 0; j < f.cols(); ++j) {
            if (!std::isfinite(row[j])) return NAN;
            largest = std::fmax(largest, std::fabs(row[j] / h));
        }
    }
    return largest;
}

}  // namespace

OptfOutcome optf(RealGrid& t, RealGrid& m, const IntGrid& original, const FlowBox& box, const StopCheck& stop) {
    const int rows = t.rows();
    const int cols = t.cols();
    if (m.rows() != rows || m.cols() != cols || original.rows() != rows || original.cols() != cols) {
        throw std::invalid_argument("optf: target, moving and original grids have different shapes");
    }
    check_flow_box(box, rows, cols);
    const double side = std::fmax(static_cast<double>(rows), static_cast<double>(cols));
    // For a 200 x 100 image side is 200 and h is 0.005, so the seed below is 0.0005, a tenth of a
    // pixel.
    const double h = 1.0 / side;

    OptfOutcome r{RealGrid(rows, cols), RealGrid(rows, cols), IntGrid(rows, cols), 0.0, false};
    const int last_row = box.row0 + box.size;
    const int last_col = box.col0 + box.size;
    // The solver reads m on the box and t on its interior; NaN there explains a NaN result.
    const bool finite_input = all_finite(m, box.row0, box.col0, last_row, last_col) &&
                              all_finite(t, box.row0 + 1, box.col0 + 1, last_row - 1, last_col - 1);
    for (int i = 0; i < rows; ++i) {
        double* t_row = t.row(i);
        double* m_row = m.row(i);
        for (int j = 0; j < cols; ++j) {
            t_row[j] = t_row[j] * side;
            m_row[j] = m_row[j] * side;
        }
    }
    const double start_u = 0.1 * h;
    const double start_v = -0.1 * h;
    for (int i = box.row0 + 1; i < last_row; ++i) {
        for (int j = box.col0 + 1; j < last_col; ++j) {
            r.u(i, j) = start_u;
            r.v(i, j) = start_v;
        }
    }
    estimate_flow(r.u, r.v, m, t, box, rows, cols, h, optf_flow_constants, stop);
    warp_backward(original, r.u, r.v, h, rows, cols, r.warped);
    if (finite_input) {
        r.largest = std::fmax(largest_displacement(r.u, h), largest_displacement(r.v, h));
        // The negated <= also catches a NaN largest, which a plain > would let through; a largest
        // equal to the box size passes.
        r.diverged = !(r.largest <= static_cast<double>(box.size));
    }
    return r;
}

}  // namespace qelto
