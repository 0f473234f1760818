#include <cmath>
#include <cstring>
#include <algorithm>
#include <string>

#include "levelset/level_set.hpp"
#include "module/entries.hpp"
#include "module/stability.hpp"

namespace qelto {

namespace {

// Any NaN or infinity among the values that reach the computation: the
// evolution of such an input may be non-finite without having diverged.
bool input_is_finite(const ImageArray& image, const ImageShape& shape, const LevelSetParams& p) {
    if (!std::isfinite(p.inner_radius) || !std::isfinite(p.outer_edge_weight) ||
        !std::isfinite(p.inner_edge_weight)) {
        return false;
    }
    if (shape.rows == 0 || shape.cols == 0) return true;
    // Read through the strides by bytes: the array's data need not be aligned
    // for a double (a view at an odd byte offset), which a typed read would need.
    const char* base = reinterpret_cast<const char*>(image.data());
    for (py::ssize_t i = 0; i < shape.rows; ++i) {
        for (py::ssize_t j = 0; j < shape.cols; ++j) {
            double value;
            std::memcpy(&value, base + i * image.strides(0) + j * image.strides(1), sizeof value);
            if (!std::isfinite(value)) return false;
        }
    }
    return true;
}

std::string divergence_message(const ImageShape& shape, const LevelSetWindow& w) {
    const int longer = std::max(shape.rows, shape.cols);
    return "level_set: the contour evolution diverged on this " + std::to_string(shape.rows) + " x " +
           std::to_string(shape.cols) + " image (window rows " + std::to_string(w.top) + ".." +
           std::to_string(w.top + w.span) + ", columns " + std::to_string(w.left) + ".." +
           std::to_string(w.left + w.span) + "), so the result is not meaningful. Its explicit scheme is " +
           "stable only while the image's longer side (here " + std::to_string(longer) +
           ") is about 200 pixels or less. Pass a crop around the circle instead, with the centre moved " +
           "into it: the result depends only on the image within about 32 pixels of the window, on the " +
           "image's largest grey value and on its longer side.";
}

}  // namespace

py::array_t<double> level_set(const ImageArray& image, float radius, float inner_radius, int center_row,
                              int center_col, float outer_edge_weight, float inner_edge_weight) {
    const ImageShape shape = image_shape(image);
    const LevelSetParams params{radius, inner_radius, center_row, center_col, outer_edge_weight,
                                inner_edge_weight};
    // The window checks run here, with the lock held; the grey-value checks
    // run in the computation.
    const LevelSetWindow window = level_set_window(shape.rows, shape.cols, params);
    // Converted before the scan for non-finite values, so that an image too
    // large to hold fails at once and not after a pass over all its elements.
    IntGrid grey = int_grid_from_array(image);
    const bool finite = input_is_finite(image, shape, params);
    LevelSetOutcome outcome =
        without_gil([&](const StopCheck& stop) { return qelto::level_set(grey, params, stop); });
    py::array_t<double> result = array_from_grid(outcome.phi, shape.rows, shape.cols);
    if (finite && outcome.evolution_diverged()) {
        warn_runtime(divergence_message(shape, window));
    }
    return result;
}

}  // namespace qelto
