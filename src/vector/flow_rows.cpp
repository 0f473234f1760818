// Row loops of the flow solver. Each interior cell of the box is one lane,
// with the reference kernel's operations in its order. Shared between cells
// only where the operation and its operands are literally the same:
// - (f[j+1] - f[j]) / h is the east normal of cell j and the west normal of
//   cell j+1; (f[i+1] - f[i]) / h the south normal of row i and the north
//   normal of row i+1. The normals are only ever squared, so the squares are
//   what is shared.
// The cross sums of neighbouring edges add their terms in different orders,
// so they, and the edge weights built from them, are computed per cell.
#include <cmath>

#include "vector/kernels.hpp"
#include "vector/path_namespace.hpp"

namespace qelto::vector::QELTO_VECTOR_PATH {

namespace {

// ((b[j] - a[j]) / h)^2 for the interior columns.
template <bool Exact>
void vertical_normals(const double* QELTO_RESTRICT a, const double* QELTO_RESTRICT b, int size, double h,
                      double inv_h, double* QELTO_RESTRICT out) {
    QELTO_INDEPENDENT_ITERATIONS
    for (int j = 1; j < size; ++j) out[j] = square(over<Exact>(b[j] - a[j], h, inv_h));
}

template <bool Exact>
void iteration(const FlowIteration& s) {
    const int size = s.size;
    const int stride = size + 1;
    const int inner = size - 1;
    const double h = s.h, four_h = s.four_h, hh = s.hh, eps_squared = s.eps_squared;
    const double inv_h = s.inv_h, inv_four_h = s.inv_four_h, inv_hh = s.inv_hh;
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
    vertical_normals<Exact>(s.u, s.u + stride, size, h, inv_h, u_north);
    vertical_normals<Exact>(s.v, s.v + stride, size, h, inv_h, v_north);
    for (int i = 1; i < size; ++i) {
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

        // The squares of the row's east and south normals in one pass (the
        // normals are only ever squared); the south one at column 0 is a
        // by-product, never read.
        {
            double* QELTO_RESTRICT us_out = u_south;
            double* QELTO_RESTRICT vs_out = v_south;
            QELTO_INDEPENDENT_ITERATIONS
            for (int j = 0; j < size; ++j) {
                u_east[j] = square(over<Exact>(um[j + 1] - um[j], h, inv_h));
                v_east[j] = square(over<Exact>(vm[j + 1] - vm[j], h, inv_h));
                us_out[j] = square(over<Exact>(ud[j] - um[j], h, inv_h));
                vs_out[j] = square(over<Exact>(vd[j] - vm[j], h, inv_h));
            }
        }
        const double* QELTO_RESTRICT un = u_north;
        const double* QELTO_RESTRICT vn = v_north;
        const double* QELTO_RESTRICT us = u_south;
        const double* QELTO_RESTRICT vs = v_south;
        const double* QELTO_RESTRICT ue = u_east;
        const double* QELTO_RESTRICT ve = v_east;
        QELTO_INDEPENDENT_ITERATIONS
        for (int j = 1; j < size; ++j) {
            const double u_ec = over<Exact>((((ud[j] + ud[j + 1]) - uu[j]) - uu[j + 1]), four_h, inv_four_h);
            const double u_wc = over<Exact>((((ud[j] + ud[j - 1]) - uu[j - 1]) - uu[j]), four_h, inv_four_h);
            const double u_sc = over<Exact>((((ud[j + 1] + um[j + 1]) - um[j - 1]) - ud[j - 1]), four_h, inv_four_h);
            const double u_nc = over<Exact>((((uu[j + 1] + um[j + 1]) - uu[j - 1]) - um[j - 1]), four_h, inv_four_h);
            const double v_ec = over<Exact>((((vd[j] + vd[j + 1]) - vu[j]) - vu[j + 1]), four_h, inv_four_h);
            const double v_wc = over<Exact>((((vd[j] + vd[j - 1]) - vu[j - 1]) - vu[j]), four_h, inv_four_h);
            const double v_sc = over<Exact>((((vd[j + 1] + vm[j + 1]) - vm[j - 1]) - vd[j - 1]), four_h, inv_four_h);
            const double v_nc = over<Exact>((((vu[j + 1] + vm[j + 1]) - vu[j - 1]) - vm[j - 1]), four_h, inv_four_h);

            // ue, ve, us, vs, un, vn hold the normals squared.
            const double g_e = 1.0 / std::sqrt((((ue[j] + (u_ec * u_ec)) + ve[j]) + (v_ec * v_ec)) + eps_squared);
            const double g_w =
                1.0 / std::sqrt((((ue[j - 1] + (u_wc * u_wc)) + ve[j - 1]) + (v_wc * v_wc)) + eps_squared);
            const double g_s = 1.0 / std::sqrt((((us[j] + (u_sc * u_sc)) + vs[j]) + (v_sc * v_sc)) + eps_squared);
            const double g_n = 1.0 / std::sqrt((((un[j] + (u_nc * u_nc)) + vn[j]) + (v_nc * v_nc)) + eps_squared);

            const double uc = um[j];
            const double vc = vm[j];
            const double div_u = over<Exact>((((um[j + 1] - uc) * g_e) - ((uc - um[j - 1]) * g_w)), hh, inv_hh) +
                                 over<Exact>((((ud[j] - uc) * g_s) - ((uc - uu[j]) * g_n)), hh, inv_hh);
            const double div_v = over<Exact>((((vm[j + 1] - vc) * g_e) - ((vc - vm[j - 1]) * g_w)), hh, inv_hh) +
                                 over<Exact>((((vd[j] - vc) * g_s) - ((vc - vu[j]) * g_n)), hh, inv_hh);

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

void flow_iteration(const FlowIteration& s) {
    if (s.size < 2) return;
    if (s.exact_reciprocals) {
        iteration<true>(s);
    } else {
        iteration<false>(s);
    }
}

}  // namespace qelto::vector::QELTO_VECTOR_PATH
