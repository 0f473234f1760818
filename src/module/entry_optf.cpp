/*
 * Computes a flow between images: checks the arguments, copies the arrays into grids, runs the
 * solver with the interpreter lock released, then builds the warped, u and v arrays. One FlowBox
 * links the steps: place_flow_box makes it from the radius and centre, the solver receives it, and
 * the divergence warning quotes its size. Array and warning calls stay outside the released
 * section because they need the lock.
 */
#include <cmath>
#include <stdexcept>
#include <string>

#include "module/entries.hpp"
#include "module/stability.hpp"
#include "optflow/flow_box.hpp"
#include "optflow/optf.hpp"

namespace qelto {

namespace {

// Ranks are compared first, because shape(axis) throws for an axis that b does not have.
bool same_shape(const ImageArray& a, const ImageArray& b) {
    if (a.ndim() != b.ndim()) return false;
    for (py::ssize_t axis = 0; axis < a.ndim(); ++axis) {
        if (a.shape(axis) != b.shape(axis)) return false;
    }
    return true;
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
    // The checks above let target stand for all three, so its rank, rows and cols hold for moving
    // and original too.
    const ImageShape shape = image_shape(target, "target");
    const int rows = shape.rows;
    const int cols = shape.cols;
    const FlowBox box = place_flow_box(radius, center_row, center_col, rows, cols);

    RealGrid t = grid_from_array(target);
    RealGrid m = grid_from_array(moving);
    // Rounded to whole numbers, unlike the other two: 2.5 becomes 3.
    IntGrid o = int_grid_from_array(original);
    OptfOutcome out = without_gil([&](const StopCheck& stop) { return qelto::optf(t, m, o, box, stop); });

    py::array_t<double> warped = array_from_grid(out.warped, rows, cols);
    py::array_t<double> u = array_from_grid(out.u, rows, cols);
    py::array_t<double> v = array_from_grid(out.v, rows, cols);
    // The arrays exist by now, so a diverged call still returns them; where warnings are errors,
    // warn_runtime throws and they are released.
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
