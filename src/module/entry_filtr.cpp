#include <string>

#include "filter/curvature_flow.hpp"
#include "grid/values.hpp"
#include "module/entries.hpp"
#include "module/stability.hpp"

namespace qelto {

py::array_t<double> filtr(const ImageArray& image) {
    const ImageShape shape = image_shape(image);
    RealGrid u = grid_from_array(image);
    const bool diverged = without_gil([&](const StopCheck& stop) {
        const bool finite_input = all_finite(u);
        const ValueRange before = finite_input ? value_range(u) : ValueRange{0.0, 0.0};
        curvature_flow(u, shape.rows, shape.cols, stop);
        if (!finite_input) return false;  // NaN in, NaN out: nothing to report
        if (!all_finite(u)) return true;
        // Where the scheme is stable the values stay near the input's range; an
        // unstable run leaves it by orders of magnitude long before it overflows.
        const ValueRange after = value_range(u);
        const double spread = before.high - before.low;
        return after.low < before.low - spread || after.high > before.high + spread;
    });
    py::array_t<double> result = array_from_grid(u, shape.rows, shape.cols);
    if (diverged) {
        warn_runtime("filtr: the smoothing diverged on the " + std::to_string(shape.rows) + " x " +
                     std::to_string(shape.cols) +
                     " image (finite input, result not finite or far outside the input's range); the explicit "
                     "step grows with the square of the longer side and is stable up to about 4500 pixels: "
                     "use a smaller crop or a downsampled image");
    }
    return result;
}

}  // namespace qelto
