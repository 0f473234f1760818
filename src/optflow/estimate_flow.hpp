// Total-variation optical flow: explicit gradient descent on a linearised
// brightness-constancy term, a shared TV term on both components and a pull
// towards zero, inside one flow box.
#pragma once

#include "grid/grid.hpp"
#include "optflow/flow_box.hpp"
#include "vector/paths.hpp"

namespace qelto {

constexpr int flow_iterations = 6000;

struct FlowConstants {
    double epsilon;  // regularises the TV magnitude; no edge weight exceeds 1/epsilon
    double tau;      // step size
    double lambda;   // data-term weight
    double alpha;    // TV weight
    double beta;     // pull towards zero
};

// The constants optf uses; epsilon and tau are single-precision values widened.
constexpr FlowConstants optf_flow_constants{static_cast<double>(0.001f), static_cast<double>(7e-8f), 0.75,
                                            4.5, 4.5};

// Runs `iterations` Jacobi iterations on u (column displacement) and v (row
// displacement), rows x cols grids, inside the box, which must lie inside the
// grids. Reads u, v and m on the whole box and t on its interior; writes u and
// v on the box only. stop() is called once per iteration.
void estimate_flow(RealGrid& u, RealGrid& v, const RealGrid& m, const RealGrid& t, const FlowBox& box, int rows,
                   int cols, double h, const FlowConstants& constants, const StopCheck& stop,
                   int iterations = flow_iterations, KernelChoice kernel = KernelChoice::widest());

}  // namespace qelto
