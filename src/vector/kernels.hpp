// The per-step row loops of the fast kernels, one copy per vector path.
//
// Each path's copy lives in its own namespace and its own object file,
// compiled with that path's target flags. Only plain structs and function
// pointers cross this boundary: no inline function or template is shared with
// the rest of the build, so the linker can never pick a wider copy of it for
// baseline code.
//
// Adding a kernel for a stage <stage>:
// 1. its step struct here, <Stage>Step, and a member <stage>_step in Kernels;
// 2. its declaration in path_namespace.hpp, and its row loops in
//    src/vector/<stage>.cpp, added to qelto_vector_row_sources in CMakeLists.txt;
// 3. one line in path_table.cpp: k.<stage>_step = &<stage>_step;
// 4. the stage itself takes a KernelChoice and calls kernels_for(choice.path),
//    with its scalar formulas as the reference; its test binding takes a
//    `kernel` name, and tests/test_fast_paths.py compares every path with
//    the reference.
#pragma once

#include <cstdint>

#include "vector/paths.hpp"

namespace qelto::vector {

// One curvature-flow step on the interior rows row_begin..row_end-1 (within
// 1..rows-2) of a rows x cols row-major grid; each row gets the same bits
// whatever the range.
struct CurvatureFlowStep {
    const double* in;
    double* out;
    int rows, cols;
    int row_begin, row_end;
    double h, q, r, eps, mean_factor, time_step;
    // Set when h and q are powers of two: then x / h == x * inv_h for every x.
    bool exact_reciprocals;
    double inv_h, inv_q;
    double* scratch;  // 10 * (cols + 8) values
};

// One flow iteration on the interior of a compact box buffer: rows and
// columns 0..size, row stride size + 1.
struct EstimateFlowIteration {
    const double* u;
    const double* v;
    double* next_u;
    double* next_v;
    // Step-invariant terms of the moving and target images, one per interior
    // cell, row stride size - 1: forward differences of m over h, t - m, and
    // the backward differences of m.
    const double* m_dx;
    const double* m_dy;
    const double* t_minus_m;
    const double* m_back_x;
    const double* m_back_y;
    int size;
    // The interior rows computed, within 1..size-1; next_u and next_v are
    // written on these rows only, each with the bits a whole-box pass gives.
    int row_begin, row_end;
    double h, four_h, hh, eps_squared, tau, lambda, alpha, beta;
    bool exact_reciprocals;  // h, four_h and hh are powers of two
    double inv_h, inv_four_h, inv_hh;
    double* scratch;  // 6 * (size + 9) values
};

// One integer curvature-flow step on the interior rows [row_begin, row_end)
// (within 1 .. rows - 2) of a rows x cols grid; writes the truncated values.
// Reads the input rows row_begin - 1 .. row_end only.
struct IntegerCurvatureFlowStep {
    const std::int32_t* in;
    std::int32_t* out;
    int rows, cols;
    int row_begin, row_end;
    float f, q;
    bool exact_reciprocals;  // f and q are powers of two
    float inv_f, inv_q;
    double r, eps, time_step;
    double* scratch;  // 14 * cols + 88 values
};

// One geodesic active-contour step on a compact window buffer: rows and
// columns -1..span+1 (the fixed ring included), row stride span + 3; `in`
// and `out` point at window pixel (0, 0). The invariant terms have row
// stride span + 1. Updates the window rows [row_begin, row_end) (within
// 0 .. span) and reads only rows row_begin - 1 .. row_end.
struct EvolveContourStep {
    const double* in;
    double* out;
    const double* slope_x;
    const double* slope_y;
    const double* weight;
    int span;
    int row_begin, row_end;
    double h1, h2, r1, r2, k1, k2, eps, time_step;
    bool exact_reciprocals;  // h1 and h2 are powers of two
    double inv_h1, inv_h2;
    double* scratch;  // 3 * (span + 3) values
};

// One upwind reinitialisation step on the interior of a window buffer (row
// stride `stride`, `in` and `out` at window pixel (0, 0)). The factors are
// k = 1.0 where the starting value was positive, else -1.0, times 1 / h1 and
// 1 / h2 where those are exact (exact_reciprocals), else k alone; factor_y
// may be factor_x. They and speed have row stride span - 1. Updates the
// window rows [row_begin, row_end) (within 1 .. span - 1) and reads only rows
// row_begin - 1 .. row_end.
struct ReinitializeWindowStep {
    const double* in;
    double* out;
    const double* factor_x;
    const double* factor_y;
    const double* speed;
    int span, stride;
    int row_begin, row_end;
    double h1, h2;
    bool exact_reciprocals;
    double* scratch;  // 3 * stride values
};

// One path's copies of the kernels. Filled by member name, never by position.
struct Kernels {
    void (*curvature_flow_step)(const CurvatureFlowStep&);
    void (*estimate_flow_iteration)(const EstimateFlowIteration&);
    void (*integer_curvature_flow_step)(const IntegerCurvatureFlowStep&);
    void (*evolve_contour_step)(const EvolveContourStep&);
    void (*reinitialize_window_step)(const ReinitializeWindowStep&);
    // Throughput probes: x[j] = c / x[j] and x[j] = sqrt(x[j] + c), rounds times.
    void (*divide_loop)(double* x, int n, long rounds, double c);
    void (*sqrt_loop)(double* x, int n, long rounds, double c);
    void (*divide_float_loop)(float* x, int n, long rounds, float c);
};

// Each path's table of its own copies, made in its path_table.cpp.
namespace baseline { const Kernels& table(); }
namespace avx2 { const Kernels& table(); }
namespace avx512 { const Kernels& table(); }

// The copy for a path; the path must be supported.
const Kernels& kernels_for(VectorPath path);

// Whether d is a power of two whose reciprocal is exact, so that dividing by
// d and multiplying by that reciprocal give the same result for every input.
bool exact_reciprocal(double d, double* reciprocal);

}  // namespace qelto::vector
