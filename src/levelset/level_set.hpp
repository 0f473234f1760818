// The ring segmentation as one computation on grids: the stages in order, the
// combination of the two contours and the clamp.
#pragma once

#include "grid/grid.hpp"

namespace qelto {

struct LevelSetParams {
    float radius;
    float inner_radius;
    int center_row;
    int center_col;
    float outer_edge_weight;
    float inner_edge_weight;
};

// Step counts of the iterative stages; only the tests change them.
struct LevelSetSteps {
    int smoothing = 30;
    int outer_evolution = 6000;
    int inner_evolution = 1200;
    int reinitialization = 30000;
};

// What the parameters and the image size fix before any pixel is read.
struct LevelSetWindow {
    int top;
    int left;
    int span;
    int circle_radius;
    double h;      // 1 / the longer image side
    double shift;  // (radius - inner_radius) * h
};

// Derives the window and spacing. Throws std::invalid_argument for a radius
// that is not finite, a window corner or span that does not fit an int, a
// negative span, or a window whose one-pixel ring leaves the image.
LevelSetWindow level_set_window(int rows, int cols, const LevelSetParams& params);

struct LevelSetOutcome {
    RealGrid phi;
    LevelSetWindow window;
    // Largest magnitude on the window of each evolved function (infinity when
    // a value is not finite), and the largest a signed distance on the window
    // and its ring can reach, in units of h, plus the offset each function
    // starts with (the shift for the inner one; a negative circle radius for
    // the outer one).
    double outer_extent;
    double inner_extent;
    double outer_bound;
    double inner_bound;
    // Either evolved function left its bound: the explicit scheme diverged.
    bool evolution_diverged() const { return !(outer_extent <= outer_bound && inner_extent <= inner_bound); }
};

// `image` holds the rounded grey values and is used up (equalised and
// smoothed in place). Also throws std::invalid_argument for negative grey
// values in the window or a negative image maximum.
LevelSetOutcome level_set(IntGrid& image, const LevelSetParams& params, const StopCheck& stop,
                          const LevelSetSteps& steps = LevelSetSteps());

}  // namespace qelto
