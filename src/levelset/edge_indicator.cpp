/*
 * Turns an integer image into a map that is 1 on flat ground and, for a positive weight, falls
 * toward 0 at strong grey steps; separately fills a grid with scaled signed distances to a circle.
 * The two functions share no state, and each checks its grid shapes before writing.
 */
#include <cmath>
#include <cstdint>

#include "levelset/stages.hpp"
#include "levelset/window_check.hpp"

namespace qelto {

void edge_indicator(const IntGrid& image, RealGrid& edge, int rows, int cols, double dx, double dy,
                    float weight) {
    detail::check_shape("edge_indicator", "image", image, rows, cols);
    detail::check_shape("edge_indicator", "edge", edge, rows, cols);
    const double rdx = 1.0 / dx;
    const double rdy = 1.0 / dy;
    const double w = static_cast<double>(weight);
    // Integer differences and four-term sums are exact in 64 bits, and exact
    // again as doubles.
    auto face = [rdx, rdy](std::int64_t difference, std::int64_t tangential) {
        const double a = static_cast<double>(difference) * rdx;
        const double b = static_cast<double>(tangential) * rdy;
        return a * a + b * b;
    };
    // The outermost ring of edge keeps the caller's values, because its pixels lack a full set of
    // eight neighbours.
    for (int i = 1; i <= rows - 2; ++i) {
        const std::int32_t* up = image.row(i - 1);
        const std::int32_t* here = image.row(i);
        const std::int32_t* down = image.row(i + 1);
        double* out = edge.row(i);
        for (int j = 1; j <= cols - 2; ++j) {
            const std::int64_t C = here[j], N = up[j], S = down[j], W = here[j - 1], E = here[j + 1];
            const std::int64_t NW = up[j - 1], NE = up[j + 1], SW = down[j - 1], SE = down[j + 1];
            const double g_e = face(E - C, S + SE - N - NE);
            const double g_n = face(C - N, E + NE - W - NW);
            const double g_s = face(S - C, E + SE - W - SW);
            const double g_w = face(C - W, S + SW - N - NW);
            const double sum = ((g_n + g_e) + g_s) + g_w;
            // With dx = dy = weight = 1, a pixel of 0 whose right-hand column is 10 and other
            // neighbours 0 has g_e = 100, g_n = g_s = 400 and g_w = 0, giving 1 / (225 + 1).
            out[j] = 1.0 / (((sum * 0.25) * w) + 1.0);
        }
    }
}

void circle_level_set(RealGrid& phi, int center_row, int center_col, int circle_radius, int rows, int cols,
                      double h) {
    detail::check_shape("circle_level_set", "phi", phi, rows, cols);
    const double radius = static_cast<double>(circle_radius);
    for (int i = 0; i < rows; ++i) {
        double* out = phi.row(i);
        // Widened before subtracting, so distant centres cannot overflow int.
        const double dr = static_cast<double>(static_cast<std::int64_t>(center_row) - i);
        for (int j = 0; j < cols; ++j) {
            const double dc = static_cast<double>(static_cast<std::int64_t>(center_col) - j);
            // For positive h, negative inside the circle: radius 5 gives 0 at offsets 3 and 4, and
            // -5h at the centre.
            out[j] = (std::sqrt(dc * dc + dr * dr) - radius) * h;
        }
    }
}

}  // namespace qelto
