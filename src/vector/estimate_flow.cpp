// Row loops of the flow solver. Each interior cell of the box is one lane,
// with the reference kernel's operations in its order. Shared between cells
// only where the operation and its operands are the same:
// - the east edge of cell j is the west edge of cell j + 1, and the south
//   edge of row i the north edge of row i + 1: the same normal difference
//   over h, and the same cross sum, whose first two terms come in the other
//   order (a + b == b + a exactly) and whose subtractions come in the same
//   order; hence the same edge weight 1 / sqrt(...), and the same flux
//   (difference times weight) in the divergence.
// So each cell computes the weight and fluxes of its east and south edges
// only, and reads those of its west and north edges from its neighbours.
#include <cmath>

#include "vector/kernels.hpp"
#include "vector/path_namespace.hpp"

namespace qelto::vector::QELTO_VECTOR_PATH {

namespace {

// 1 / sqrt of the edge's sum of squares, in the reference's order.
inline double edge_weight(double u_normal, double u_cross, double v_normal, double v_cross, double eps_squared) {
    const double sum = (((u_normal * u_normal) + (u_cross * u_cross)) + (v_normal * v_normal)) + (v_cross * v_cross);
    return 1.0 / std::sqrt(sum + eps_squared);
}

// The edges between rows mid and down at the interior columns: the fluxes
// (down - mid) * weight of both components.
template <bool Exact>
void south_edges(const double* QELTO_RESTRICT um, const double* QELTO_RESTRICT ud, const double* QELTO_RESTRICT vm,
                 const double* QELTO_RESTRICT vd, const EstimateFlowIteration& s, double* QELTO_RESTRICT u_flux,
                 double* QELTO_RESTRICT v_flux) {
    const double h = s.h, inv_h = s.inv_h, four_h = s.four_h, inv_four_h = s.inv_four_h;
    const double eps_squared = s.eps_squared;
    QELTO_INDEPENDENT_ITERATIONS
    for (int j = 1; j < s.size; ++j) {
        const double du = ud[j] - um[j];
        const double dv = vd[j] - vm[j];
        const double u_cross = over<Exact>((((ud[j + 1] + um[j + 1]) - um[j - 1]) - ud[j - 1]), four_h, inv_four_h);
        const double v_cross = over<Exact>((((vd[j + 1] + vm[j + 1]) - vm[j - 1]) - vd[j - 1]), four_h, inv_four_h);
        const double g = edge_weight(over<Exact>(du, h, inv_h), u_cross, over<Exact>(dv, h, inv_h), v_cross,
                                     eps_squared);
        u_flux[j] = du * g;
        v_flux[j] = dv * g;
    }
}

// The edges between columns j and j + 1 of row mid, for j = 0 .. size - 1:
// the fluxes (mid[j + 1] - mid[j]) * weight of both components.
template <bool Exact>
void east_edges(const double* QELTO_RESTRICT uu, const double* QELTO_RESTRICT um, const double* QELTO_RESTRICT ud,
                const double* QELTO_RESTRICT vu, const double* QELTO_RESTRICT vm, const double* QELTO_RESTRICT vd,
                const EstimateFlowIteration& s, double* QELTO_RESTRICT u_flux, double* QELTO_RESTRICT v_flux) {
    const double h = s.h, inv_h = s.inv_h, four_h = s.four_h, inv_four_h = s.inv_four_h;
    const double eps_squared = s.eps_squared;
    QELTO_INDEPENDENT_ITERATIONS
    for (int j = 0; j < s.size; ++j) {
        const double du = um[j + 1] - um[j];
        const double dv = vm[j + 1] - vm[j];
        const double u_cross = over<Exact>((((ud[j] + ud[j + 1]) - uu[j]) - uu[j + 1]), four_h, inv_four_h);
        const double v_cross = over<Exact>((((vd[j] + vd[j + 1]) - vu[j]) - vu[j + 1]), four_h, inv_four_h);
        const double g = edge_weight(over<Exact>(du, h, inv_h), u_cross, over<Exact>(dv, h, inv_h), v_cross,
                                     eps_squared);
        u_flux[j] = du * g;
        v_flux[j] = dv * g;
    }
}

template <bool Exact>
void iteration(const EstimateFlowIteration& s) {
    const int size = s.size;
    const int stride = size + 1;
    const int inner = size - 1;
    const double h = s.h, hh = s.hh, inv_h = s.inv_h, inv_hh = s.inv_hh;
    const double tau = s.tau, lambda = s.lambda, alpha = s.alpha, beta = s.beta;
    // Scratch rows a cache line further apart than the box rows: at a box
    // row of 512 values, 4 KiB apart, the loads of one pass would wait on the
    // stores of the last to unrelated addresses (4K aliasing).
    const long pitch = stride + 8;
    double* QELTO_RESTRICT u_east = s.scratch;
    double* QELTO_RESTRICT v_east = s.scratch + pitch;
    double* u_north = s.scratch + 2 * pitch;
    double* v_north = s.scratch + 3 * pitch;
    double* u_south = s.scratch + 4 * pitch;
    double* v_south = s.scratch + 5 * pitch;
    // The north edges of the first row are the south edges of the row above.
    const long above = static_cast<long>(s.row_begin - 1) * stride;
    south_edges<Exact>(s.u + above, s.u + above + stride, s.v + above, s.v + above + stride, s, u_north, v_north);
    for (int i = s.row_begin; i < s.row_end; ++i) {
        const double* QELTO_RESTRICT uu = s.u + static_cast<long>(i - 1) * stride;
        const double* QELTO_RESTRICT um = uu + stride;
        const double* QELTO_RESTRICT ud = um + stride;
        const double* QELTO_RESTRICT vu = s.v + static_cast<long>(i - 1) * stride;
        const double* QELTO_RESTRICT vm = vu + stride;
        const double* QELTO_RESTRICT vd = vm + stride;
        double* QELTO_RESTRICT u_out = s.next_u + static_cast<long>(i) * stride;
        double* QELTO_RESTRICT v_out = s.next_v + static_cast<long>(i) * stride;
        // Invariant terms, shifted so that column j of the box is index j.
        const long k0 = static_cast<long>(i - 1) * inner - 1;
        const double* QELTO_RESTRICT m_dx = s.m_dx + k0;
        const double* QELTO_RESTRICT m_dy = s.m_dy + k0;
        const double* QELTO_RESTRICT t_minus_m = s.t_minus_m + k0;
        const double* QELTO_RESTRICT m_back_x = s.m_back_x + k0;
        const double* QELTO_RESTRICT m_back_y = s.m_back_y + k0;

        east_edges<Exact>(uu, um, ud, vu, vm, vd, s, u_east, v_east);
        south_edges<Exact>(um, ud, vm, vd, s, u_south, v_south);
        const double* QELTO_RESTRICT ue = u_east;
        const double* QELTO_RESTRICT ve = v_east;
        const double* QELTO_RESTRICT un = u_north;
        const double* QELTO_RESTRICT vn = v_north;
        const double* QELTO_RESTRICT us = u_south;
        const double* QELTO_RESTRICT vs = v_south;
        QELTO_INDEPENDENT_ITERATIONS
        for (int j = 1; j < size; ++j) {
            // The west flux of cell j is the east flux of cell j - 1, the
            // north flux the south flux of the row above.
            const double div_u = over<Exact>((ue[j] - ue[j - 1]), hh, inv_hh) + over<Exact>((us[j] - un[j]), hh, inv_hh);
            const double div_v = over<Exact>((ve[j] - ve[j - 1]), hh, inv_hh) + over<Exact>((vs[j] - vn[j]), hh, inv_hh);

            const double uc = um[j];
            const double vc = vm[j];
            const double rho = ((m_dx[j] * uc) + (m_dy[j] * vc)) + t_minus_m[j];
            const double data = lambda * rho;
            u_out[j] = uc + tau * (((alpha * div_u) - (beta * uc)) - over<Exact>((data * m_back_x[j]), h, inv_h));
            v_out[j] = vc + tau * (((alpha * div_v) - (beta * vc)) - over<Exact>((data * m_back_y[j]), h, inv_h));
        }
        double* t = u_north; u_north = u_south; u_south = t;
        t = v_north; v_north = v_south; v_south = t;
    }
}

}  // namespace

void estimate_flow_iteration(const EstimateFlowIteration& s) {
    if (s.size < 2 || s.row_begin >= s.row_end) return;
    if (s.exact_reciprocals) {
        iteration<true>(s);
    } else {
        iteration<false>(s);
    }
}

}  // namespace qelto::vector::QELTO_VECTOR_PATH
