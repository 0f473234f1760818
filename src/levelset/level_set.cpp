/*
 * Segments a ring by evolving two contours on a square window and merging them into one function
 * that is negative between them. The window and spacing are derived and checked first, then the
 * image is equalised and smoothed in place and serves as the source of two edge maps. The evolved
 * outer contour, once restored to a distance, is shifted to start the inner one, so the stages
 * can't be reordered. A single edge grid serves both evolutions in turn, and the result grid
 * doubles as their scratch space.
 */
#include "levelset/level_set.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "grid/placement.hpp"
#include "levelset/stages.hpp"
#include "levelset/window_check.hpp"

namespace qelto {

namespace {

// trunc(value) as an int, or an error naming the quantity when it does not fit.
int window_int(float value, const char* name) {
    int whole = 0;
    if (!truncate_fits(value, whole)) {
        throw std::invalid_argument(std::string("level_set: window ") + name + " " + std::to_string(value) +
                                    " does not fit a 32-bit int");
    }
    return whole;
}

// Largest magnitude on the window; infinity when any value is NaN or infinite.
double window_extent(const RealGrid& phi, const LevelSetWindow& w) {
    double extent = 0.0;
    for (int i = w.top; i <= w.top + w.span; ++i) {
        const double* row = phi.row(i);
        for (int j = w.left; j <= w.left + w.span; ++j) {
            const double magnitude = std::fabs(row[j]);
            // The negated comparison also catches NaN, which a plain > would skip. Once extent is
            // infinite, no later value can lower it.
            if (!(magnitude <= extent)) extent = std::isnan(magnitude) ? INFINITY : magnitude;
        }
    }
    return extent;
}

}  // namespace

LevelSetWindow level_set_window(int rows, int cols, const LevelSetParams& p) {
    if (!std::isfinite(p.radius)) {
        throw std::invalid_argument("level_set: radius must be finite, got " + std::to_string(p.radius));
    }
    const SquarePlacement square = place_square(p.radius, p.center_row, p.center_col);
    LevelSetWindow w{};
    w.top = window_int(square.top, "top row");
    w.left = window_int(square.left, "left column");
    w.span = window_int(square.span, "span");
    if (w.span < 0) {
        throw std::invalid_argument("level_set: window span " + std::to_string(w.span) + " (from radius " +
                                    std::to_string(p.radius) + ") is negative");
    }
    // Summed in 64 bits because top and span may each be near the int limit. With 100 rows the
    // largest accepted bottom is 98, which leaves row 99 for the ring.
    const std::int64_t bottom = static_cast<std::int64_t>(w.top) + w.span;
    const std::int64_t right = static_cast<std::int64_t>(w.left) + w.span;
    if (w.top < 1 || bottom > static_cast<std::int64_t>(rows) - 2 || w.left < 1 ||
        right > static_cast<std::int64_t>(cols) - 2) {
        throw std::invalid_argument(
            "level_set: the window " + detail::window_text(w.top, w.left, w.span) + " and its one-pixel ring" +
            " must lie inside the " + std::to_string(rows) + " x " + std::to_string(cols) +
            " image (rows 1.." + std::to_string(static_cast<std::int64_t>(rows) - 2) + ", columns 1.." +
            std::to_string(static_cast<std::int64_t>(cols) - 2) + "); move the centre or shrink the radius");
    }
    w.circle_radius = truncate_to_int(static_cast<double>(p.radius));
    w.h = 1.0 / static_cast<double>(std::max(rows, cols));
    // For radius 60, inner radius 40 and a longer side of 500, h is 0.002 and shift 0.04. Adding
    // that to a distance that is negative inside moves its zero contour 20 pixels inward.
    w.shift = static_cast<double>(p.radius - p.inner_radius) * w.h;
    return w;
}

LevelSetOutcome level_set(IntGrid& image, const LevelSetParams& p, const StopCheck& stop,
                          const LevelSetSteps& steps) {
    const int rows = image.rows();
    const int cols = image.cols();
    // Runs before the image is touched, so rejected parameters leave it unchanged.
    const LevelSetWindow w = level_set_window(rows, cols, p);
    const int top = w.top, left = w.left, span = w.span;
    const double h = w.h;

    RealGrid edge(rows, cols);
    RealGrid phi_outer(rows, cols);
    RealGrid phi_inner(rows, cols);
    RealGrid result(rows, cols);

    equalize_window(image, rows, cols, top, left, span);
    integer_curvature_flow(image, rows, cols, stop, steps.smoothing);

    edge_indicator(image, edge, rows, cols, h, h, p.outer_edge_weight);
    // Fills the whole grid, not just the window, because evolve_contour reads the ring around the
    // window as its fixed boundary.
    circle_level_set(phi_outer, p.center_row, p.center_col, w.circle_radius, rows, cols, h);
    evolve_contour(phi_outer, result, edge, top, left, span, h, h, steps.outer_evolution, stop);

    LevelSetOutcome out{};
    // Window plus ring is span + 3 pixels wide, so opposite corner pixels lie span + 2 steps apart
    // on each axis: a span of 98 gives 100 * sqrt(2) * h.
    const double diagonal = (static_cast<double>(span) + 2.0) * std::sqrt(2.0) * h;
    out.outer_bound = diagonal + std::max(0.0, -static_cast<double>(w.circle_radius)) * h;
    out.inner_bound = out.outer_bound + std::fabs(w.shift);
    // Measured before reinitialisation rewrites the window, so that the extent describes what the
    // evolution itself produced.
    out.outer_extent = window_extent(phi_outer, w);

    reinitialize_window(phi_outer, top, left, rows, cols, span, h, h, stop, steps.reinitialization);

    for (int i = top; i <= top + span; ++i) {
        const double* from = phi_outer.row(i);
        double* to = phi_inner.row(i);
        for (int j = left; j <= left + span; ++j) to[j] = from[j] + w.shift;
    }

    // Overwrites the outer edge map, which is no longer needed; the image hasn't changed since
    // smoothing, so only the weight differs.
    edge_indicator(image, edge, rows, cols, h, h, p.inner_edge_weight);
    evolve_contour(phi_inner, result, edge, top, left, span, h, h, steps.inner_evolution, stop);
    out.inner_extent = window_extent(phi_inner, w);

    // Negative inside the outer contour and outside the inner one.
    for (int i = top; i <= top + span; ++i) {
        const double* outer = phi_outer.row(i);
        const double* inner = phi_inner.row(i);
        double* to = result.row(i);
        // Inner -0.02 gives 0.02, inside the hole; inner 0.03 with outer -0.01 gives -0.01, in the
        // ring. An inner value of exactly 0 takes the outer one. Every window pixel is assigned,
        // so nothing is left of the scratch values.
        for (int j = left; j <= left + span; ++j) to[j] = inner[j] < 0 ? -inner[j] : outer[j];
    }
    reinitialize_window(result, top, left, rows, cols, span, h, h, stop, steps.reinitialization);

    // Outside the window result is 0.0, which the clamp keeps.
    const double upper = 10.0 * h;
    // Limits the function to ten pixel spacings either side of the contour, +-0.02 for h = 0.002.
    // A NaN fails both comparisons below and passes through.
    const double lower = -10.0 * h;
    for (int i = top; i <= top + span; ++i) {
        double* row = result.row(i);
        for (int j = left; j <= left + span; ++j) {
            if (row[j] > upper) row[j] = upper;
            if (lower > row[j]) row[j] = lower;
        }
    }

    // Divergence doesn't throw here; the caller has to ask evolution_diverged() before relying on
    // phi.
    out.phi = std::move(result);
    out.window = w;
    return out;
}

}  // namespace qelto
