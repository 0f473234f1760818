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
// Runs on the widest vector path the CPU supports.
void curvature_flow(RealGrid& image, int rows, int cols, const StopCheck& stop,
                    int steps = curvature_flow_steps);

// The same on a given vector path (std::invalid_argument if unsupported).
void curvature_flow_on_path(VectorPath path, RealGrid& image, int rows, int cols, const StopCheck& stop,
                            int steps = curvature_flow_steps);

// The plain scalar formulas, one pixel at a time: the reference that every
// vector path reproduces bit for bit.
void curvature_flow_reference(RealGrid& image, int rows, int cols, const StopCheck& stop,
                              int steps = curvature_flow_steps);

}  // namespace qelto
