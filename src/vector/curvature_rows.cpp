// Row loops of the curvature flow. Each pixel is one lane; the operations are
// those of the reference kernel in the same order, only shared where they are
// the same operation on the same operands:
// - the face between rows i and i+1 is the south face of row i and the north
//   face of row i+1 (same sums, same differences), so it is computed once;
// - likewise the face between columns j and j+1 is the east face of pixel j
//   and the west face of pixel j+1: the same normal difference over h, and
//   a tangential sum whose first two terms come in the other order (a + b ==
//   b + a exactly) and whose subtractions come in the same order.
#include <cmath>

#include "vector/kernels.hpp"
#include "vector/path_namespace.hpp"

namespace qelto::vector::QELTO_VECTOR_PATH {

namespace {

// The face between row a and the row b below it: sqrt of the squared
// gradient, and the flux sqrt(1 / (g + eps)) * (b - a).
template <bool Exact>
void vertical_faces(const double* QELTO_RESTRICT a, const double* QELTO_RESTRICT b, int cols,
                    const CurvatureFlowStep& s, double* QELTO_RESTRICT root, double* QELTO_RESTRICT flux) {
    const double h = s.h, q = s.q, inv_h = s.inv_h, inv_q = s.inv_q, eps = s.eps;
    QELTO_INDEPENDENT_ITERATIONS
    for (int j = 1; j < cols - 1; ++j) {
        const double g = square(over<Exact>((((a[j + 1] + b[j + 1]) - a[j - 1]) - b[j - 1]), q, inv_q)) +
                         square(over<Exact>(b[j] - a[j], h, inv_h));
        root[j] = std::sqrt(g);
        flux[j] = std::sqrt(1.0 / (g + eps)) * (b[j] - a[j]);
    }
}

// The faces between columns j and j + 1 of row mid, for j = 0 .. cols - 2:
// sqrt of the squared gradient and the flux.
template <bool Exact>
void horizontal_faces(const double* QELTO_RESTRICT up, const double* QELTO_RESTRICT mid,
                      const double* QELTO_RESTRICT down, int cols, const CurvatureFlowStep& s,
                      double* QELTO_RESTRICT root, double* QELTO_RESTRICT flux) {
    const double h = s.h, q = s.q, inv_h = s.inv_h, inv_q = s.inv_q, eps = s.eps;
    QELTO_INDEPENDENT_ITERATIONS
    for (int j = 0; j < cols - 1; ++j) {
        const double g = square(over<Exact>((((down[j] + down[j + 1]) - up[j]) - up[j + 1]), q, inv_q)) +
                         square(over<Exact>(mid[j + 1] - mid[j], h, inv_h));
        root[j] = std::sqrt(g);
        flux[j] = std::sqrt(1.0 / (g + eps)) * (mid[j + 1] - mid[j]);
    }
}

template <bool Exact>
void step(const CurvatureFlowStep& s) {
    const int rows = s.rows, cols = s.cols;
    const double r = s.r, mean_factor = s.mean_factor, time_step = s.time_step;
    double* QELTO_RESTRICT east_root = s.scratch;  // index j: the face between j and j + 1
    double* QELTO_RESTRICT east_flux = s.scratch + cols;
    double* north_root = s.scratch + 2 * cols;
    double* north_flux = s.scratch + 3 * cols;
    double* south_root = s.scratch + 4 * cols;
    double* south_flux = s.scratch + 5 * cols;
    vertical_faces<Exact>(s.in, s.in + cols, cols, s, north_root, north_flux);
    for (int i = 1; i < rows - 1; ++i) {
        const double* QELTO_RESTRICT up = s.in + static_cast<long>(i - 1) * cols;
        const double* QELTO_RESTRICT mid = up + cols;
        const double* QELTO_RESTRICT down = mid + cols;
        double* QELTO_RESTRICT out = s.out + static_cast<long>(i) * cols;
        vertical_faces<Exact>(mid, down, cols, s, south_root, south_flux);
        horizontal_faces<Exact>(up, mid, down, cols, s, east_root, east_flux);
        const double* QELTO_RESTRICT n_root = north_root;
        const double* QELTO_RESTRICT n_flux = north_flux;
        const double* QELTO_RESTRICT s_root = south_root;
        const double* QELTO_RESTRICT s_flux = south_flux;
        const double* QELTO_RESTRICT e_root = east_root;
        const double* QELTO_RESTRICT e_flux = east_flux;
        QELTO_INDEPENDENT_ITERATIONS
        for (int j = 1; j < cols - 1; ++j) {
            // The west face of pixel j is the east face of pixel j - 1.
            const double curvature = ((e_flux[j] - e_flux[j - 1]) * r) + ((s_flux[j] - n_flux[j]) * r);
            const double magnitude = (((e_root[j - 1] + s_root[j]) + n_root[j]) + e_root[j]) * mean_factor;
            out[j] = (curvature * (magnitude * time_step)) + mid[j];
        }
        // This row's south faces are the next row's north faces.
        double* t = north_root; north_root = south_root; south_root = t;
        t = north_flux; north_flux = south_flux; south_flux = t;
    }
}

}  // namespace

void curvature_flow_step(const CurvatureFlowStep& s) {
    if (s.rows < 3 || s.cols < 3) return;
    if (s.exact_reciprocals) {
        step<true>(s);
    } else {
        step<false>(s);
    }
}

}  // namespace qelto::vector::QELTO_VECTOR_PATH
