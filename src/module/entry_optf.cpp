#include <cmath>
#include <stdexcept>
#include <string>

#include "module/entries.hpp"
#include "module/stability.hpp"
#include "optflow/estimate_flow.hpp"
#include "optflow/flow_box.hpp"
#include "optflow/warp.hpp"

namespace qelto {

namespace {

bool same_shape(const ImageArray& a, const ImageArray& b) {
    if (a.ndim() != b.ndim()) return false;
    for (py::ssize_t axis = 0; axis < a.ndim(); ++axis) {
        if (a.shape(axis) != b.shape(axis)) return false;
    }
    return true;
}

// The largest displacement on the grid, in pixels; NaN if any is not finite.
double largest_displacement(const RealGrid& f, double h) {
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

std::tuple<py::array_t<double>, py::array_t<double>, py::array_t<double>> optf(const ImageArray& target,
                                                                              const ImageArray& moving,
                                                                              const ImageArray& original,
                                                                              float radius, int center_row,
                                                                              int center_col) {
    // Preconditions, all before any grid exists: shapes, then rank, then the box.
    if (!same_shape(target, moving) || !same_shape(target, original)) {
        throw std::invalid_argument("Target, moving and original images have different shapes.");
    }
    const ImageShape shape = image_shape(target, "target");
    const int rows = shape.rows;
    const int cols = shape.cols;
    const FlowBox box = place_flow_box(radius, center_row, center_col, rows, cols);
    const double side = std::fmax(static_cast<double>(rows), static_cast<double>(cols));
    const double h = 1.0 / side;

    RealGrid t = grid_from_array(target);
    RealGrid m = grid_from_array(moving);
    IntGrid o = int_grid_from_array(original);

    struct Outcome {
        RealGrid u, v;
        IntGrid warped;
        bool diverged;
        double largest;
    };
    Outcome out = without_gil([&](const StopCheck& stop) {
        Outcome r{RealGrid(rows, cols), RealGrid(rows, cols), IntGrid(rows, cols), false, 0.0};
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
        warp_backward(o, r.u, r.v, h, rows, cols, r.warped);
        if (finite_input) {
            r.largest = std::fmax(largest_displacement(r.u, h), largest_displacement(r.v, h));
            // A displacement larger than the box itself is no registration.
            r.diverged = !(r.largest <= static_cast<double>(box.size));
        }
        return r;
    });

    py::array_t<double> warped = array_from_grid(out.warped, rows, cols);
    py::array_t<double> u = array_from_grid(out.u, rows, cols);
    py::array_t<double> v = array_from_grid(out.v, rows, cols);
    if (out.diverged) {
        const std::string size = std::to_string(rows) + " x " + std::to_string(cols);
        const std::string what = std::isnan(out.largest)
                                     ? std::string("the displacement is not finite")
                                     : "the displacement reaches " + std::to_string(out.largest) +
                                           " pixels, beyond the " + std::to_string(box.size) + "-pixel flow box";
        warn_runtime("optf: the flow solver diverged on the " + size + " images (" + what +
                     "); its data-term gain grows with the square of the image gradient and the fourth power "
                     "of the longer side: use a smaller crop or a lower intensity scale (on a 96-pixel crop of a "
                     "blurred picture, grey values below about 0.35; 0..255 frames diverge at every size)");
    }
    return {warped, u, v};
}

}  // namespace qelto
