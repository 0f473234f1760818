// This path's table of kernels, compiled once per path like the row files.
#include "vector/kernels.hpp"
#include "vector/path_namespace.hpp"

namespace qelto::vector::QELTO_VECTOR_PATH {

namespace {

// Constant-initialised: no guard and no start-up code in this path's flags.
constexpr Kernels kernels = [] {
    Kernels k{};
    k.curvature_flow_step = &curvature_flow_step;
    k.estimate_flow_iteration = &estimate_flow_iteration;
    k.integer_curvature_flow_step = &integer_curvature_flow_step;
    k.evolve_contour_step = &evolve_contour_step;
    k.reinitialize_window_step = &reinitialize_window_step;
    k.divide_loop = &divide_loop;
    k.sqrt_loop = &sqrt_loop;
    k.divide_float_loop = &divide_float_loop;
    return k;
}();

}  // namespace

const Kernels& table() { return kernels; }

}  // namespace qelto::vector::QELTO_VECTOR_PATH
