// Row loops of the geodesic active contour. Each pixel is one lane, with the
// reference kernel's operations in its order. (f[j+1] - f[j]) / h is the
// forward difference of pixel j and the backward one of pixel j+1 (likewise
// down a column), so it is computed once. The face sums add their terms in
// different orders on neighbouring pixels, so they are computed per pixel.
#include <cmath>

#include "vector/kernels.hpp"
#include "vector/path_namespace.hpp"

namespace qelto::vector::QELTO_VECTOR_PATH {

namespace {

template <bool Exact>
void contour(const EvolveContourStep& s) {
    const int span = s.span;
    const int stride = span + 3;
    const int side = span + 1;
    const double h1 = s.h1, h2 = s.h2, inv_h1 = s.inv_h1, inv_h2 = s.inv_h2;
    const double r1 = s.r1, r2 = s.r2, k1 = s.k1, k2 = s.k2, eps = s.eps, time_step = s.time_step;
    // Index j + 1 of dx holds (f[j + 1] - f[j]) / h1 for window column j = -1 .. span.
    double* QELTO_RESTRICT dx = s.scratch;
    double* dy_north = s.scratch + stride;  // (f[i][j] - f[i-1][j]) / h2
    double* dy_south = s.scratch + 2 * stride;
    {
        // The first row's north differences, computed afresh in every band.
        const double* QELTO_RESTRICT first = s.in + static_cast<long>(s.row_begin) * stride;
        const double* QELTO_RESTRICT above = first - stride;
        QELTO_INDEPENDENT_ITERATIONS
        for (int j = 0; j <= span; ++j) dy_north[j] = over<Exact>(first[j] - above[j], h2, inv_h2);
    }
    for (int i = s.row_begin; i < s.row_end; ++i) {
        const double* QELTO_RESTRICT up = s.in + static_cast<long>(i - 1) * stride;
        const double* QELTO_RESTRICT here = up + stride;
        const double* QELTO_RESTRICT down = here + stride;
        double* QELTO_RESTRICT out = s.out + static_cast<long>(i) * stride;
        const double* QELTO_RESTRICT gx_row = s.slope_x + static_cast<long>(i) * side;
        const double* QELTO_RESTRICT gy_row = s.slope_y + static_cast<long>(i) * side;
        const double* QELTO_RESTRICT w_row = s.weight + static_cast<long>(i) * side;
        double* QELTO_RESTRICT south = dy_south;
        QELTO_INDEPENDENT_ITERATIONS
        for (int j = -1; j <= span; ++j) dx[j + 1] = over<Exact>(here[j + 1] - here[j], h1, inv_h1);
        QELTO_INDEPENDENT_ITERATIONS
        for (int j = 0; j <= span; ++j) south[j] = over<Exact>(down[j] - here[j], h2, inv_h2);
        const double* QELTO_RESTRICT xd = dx;
        const double* QELTO_RESTRICT north = dy_north;
        const double* QELTO_RESTRICT south_in = dy_south;
        QELTO_INDEPENDENT_ITERATIONS
        for (int j = 0; j <= span; ++j) {
            const double C = here[j], N = up[j], S = down[j], W = here[j - 1], E = here[j + 1];
            const double NW = up[j - 1], NE = up[j + 1], SW = down[j - 1], SE = down[j + 1];
            const double gx = gx_row[j];
            const double gy = gy_row[j];
            // Upwind along the edge slope; a NaN slope takes the backward side.
            const double dxs = gx > 0 ? xd[j + 1] : xd[j];
            const double dys = gy > 0 ? south_in[j] : north[j];

            const double q_e = square((E - C) * r1) + square((((S + SE) - N) - NE) * r2);
            const double q_n = square((C - N) * r1) + square((((E + NE) - W) - NW) * r2);
            const double q_w = square((C - W) * r1) + square((((S + SW) - N) - NW) * r2);
            const double q_s = square((S - C) * r1) + square((((E + SE) - W) - SW) * r2);
            const double grad = std::sqrt((((q_n + q_e) + q_s) + q_w) * 0.25 + eps);

            const double n_s = (1.0 / std::sqrt(q_s + eps)) * (S - C);
            const double n_n = (1.0 / std::sqrt(q_n + eps)) * (C - N);
            const double n_e = (1.0 / std::sqrt(q_e + eps)) * (E - C);
            const double n_w = (1.0 / std::sqrt(q_w + eps)) * (C - W);
            const double kappa = (n_s - n_n) * k2 + (n_e - n_w) * k1;

            const double m = grad * w_row[j];
            out[j] = kappa * (m + m) + (((dys * gy) + (dxs * gx)) * time_step + C);
        }
        dy_south = dy_north;
        dy_north = south;
    }
}

}  // namespace

void evolve_contour_step(const EvolveContourStep& s) {
    if (s.exact_reciprocals) {
        contour<true>(s);
    } else {
        contour<false>(s);
    }
}

}  // namespace qelto::vector::QELTO_VECTOR_PATH
