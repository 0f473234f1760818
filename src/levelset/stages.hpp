// The stages of the ring segmentation, each a plain function on grids.
// Every formula is evaluated in the order and precision written in its .cpp;
// the build forbids contraction and fast-math, so the results are exact to
// the bit on every machine.
//
// The iterative stages take a KernelChoice last: by default the widest vector
// path the CPU supports.
//
// A window is the square of rows top..top+span and columns left..left+span,
// both ends included. Each stage checks that what it reads lies inside its
// grids and throws std::invalid_argument otherwise, so no call reads outside
// an array.
#pragma once

#include "grid/grid.hpp"
#include "vector/paths.hpp"

namespace qelto {

// 1e-4f * 1e-4f widened: keeps normalisations by a gradient magnitude finite.
constexpr double levelset_epsilon = static_cast<double>(1e-4f * 1e-4f);

constexpr int smoothing_steps = 30;
constexpr int reinitialization_steps = 30000;

// Histogram equalisation of the window onto 0..max(image) (or 0..200 when the
// image's maximum exceeds 200, after zeroing window pixels above 200).
// Throws std::invalid_argument for a window outside the image, a negative
// image maximum or a negative grey value inside the window.
void equalize_window(IntGrid& image, int rows, int cols, int top, int left, int span);

// `steps` explicit curvature-flow steps on the whole integer image, truncated
// to int after each step. Needs rows, cols >= 3.
void integer_curvature_flow(IntGrid& image, int rows, int cols, const StopCheck& stop, int steps = smoothing_steps,
                            KernelChoice kernel = KernelChoice::widest());

// Fills the interior of `edge` with 1 / (1 + weight * mean squared face
// gradient); the one-pixel border of `edge` is left as it is.
void edge_indicator(const IntGrid& image, RealGrid& edge, int rows, int cols, double dx, double dy,
                    float weight);

// Scaled signed distance to the circle, over the whole grid: negative inside.
void circle_level_set(RealGrid& phi, int center_row, int center_col, int circle_radius, int rows,
                      int cols, double h);

// `steps` geodesic active-contour steps on the window of phi; `next` is the
// scratch grid and ends with the same window values. The one-pixel ring around
// the window is read as a fixed boundary and never written, in either grid.
void evolve_contour(RealGrid& phi, RealGrid& next, const RealGrid& edge, int top, int left, int span,
                    double h1, double h2, int steps, const StopCheck& stop,
                    KernelChoice kernel = KernelChoice::widest());

// Restores the window of phi to a signed distance with `steps` upwind steps,
// keeping the sign of the starting values. Only the window is read or written.
void reinitialize_window(RealGrid& phi, int top, int left, int rows, int cols, int span, double h1,
                         double h2, const StopCheck& stop, int steps = reinitialization_steps,
                         KernelChoice kernel = KernelChoice::widest());

}  // namespace qelto
