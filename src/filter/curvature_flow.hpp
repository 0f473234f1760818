// Curvature-flow smoothing: explicit steps of du/dt = |grad u| div(grad u / |grad u|)
// on a grid whose longer side measures 1.
#pragma once

#include "grid/grid.hpp"
#include "vector/paths.hpp"

namespace qelto {

constexpr int curvature_flow_steps = 60;

// Runs `steps` Jacobi steps on image (rows x cols, changed in place). Border
// rows and columns take the start-of-step values of their inward neighbours.
// Images with fewer than two rows or two columns are left as they are.
// stop() is called once per step.
void curvature_flow(RealGrid& image, int rows, int cols, const StopCheck& stop, int steps = curvature_flow_steps,
                    KernelChoice kernel = KernelChoice::widest());

}  // namespace qelto
