#include <string>

#include "filter/curvature_flow.hpp"
#include "module/entries.hpp"
#include "module/stability.hpp"

namespace qelto {

py::array_t<double> filtr(const ImageArray& image) {
    const ImageShape shape = image_shape(image);
    RealGrid u = grid_from_array(image);
    const bool diverged = without_gil([&](const StopCheck& stop) {
        const bool finite_input = all_finite(u);
        curvature_flow(u, shape.rows, shape.cols, stop);
        return finite_input && !all_finite(u);
    });
    py::array_t<double> result = array_from_grid(u, shape.rows, shape.cols);
    if (diverged) {
        warn_runtime("filtr: the smoothing diverged on the " + std::to_string(shape.rows) + " x " +
                     std::to_string(shape.cols) +
                     " image (finite input, result not finite); its step grows with the square of the longer "
                     "side: use a smaller image or crop, or scale the intensities down");
    }
    return result;
}

}  // namespace qelto
