/*
 * Copies the image to a grid, lets contour_mask fill a second grid of the same shape with the
 * interpreter lock released, and returns that as an array.
 */
#include "contour/contour_mask.hpp"
#include "module/entries.hpp"

namespace qelto {

py::array_t<double> vizualizace_krivky_vrstevnice(const ImageArray& image) {
    const ImageShape shape = image_shape(image);
    RealGrid phi = grid_from_array(image);
    RealGrid mask = without_gil([&](const StopCheck&) {
        RealGrid out(shape.rows, shape.cols);
        contour_mask(phi, out);
        return out;
    });
    return array_from_grid(mask, shape.rows, shape.cols);
}

}  // namespace qelto
