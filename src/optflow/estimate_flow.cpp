#include "optflow/estimate_flow.hpp"

#include <cmath>

namespace qelto {

namespace {

// The normal and cross differences of one component on the four edges of a cell.
struct EdgeDifferences {
    double east_normal, east_cross;
    double west_normal, west_cross;
    double south_normal, south_cross;
    double north_normal, north_cross;
};

// up, mid and down are rows i-1, i and i+1 of the component. Cross sums are
// taken left to right as written.
inline EdgeDifferences edge_differences(const double* up, const double* mid, const double* down, int j, double h,
                                        double four_h) {
    EdgeDifferences d;
    d.east_normal = (mid[j + 1] - mid[j]) / h;
    d.east_cross = (((down[j] + down[j + 1]) - up[j]) - up[j + 1]) / four_h;
    d.west_normal = (mid[j] - mid[j - 1]) / h;
    d.west_cross = (((down[j] + down[j - 1]) - up[j - 1]) - up[j]) / four_h;
    d.south_normal = (down[j] - mid[j]) / h;
    d.south_cross = (((down[j + 1] + mid[j + 1]) - mid[j - 1]) - down[j - 1]) / four_h;
    d.north_normal = (mid[j] - up[j]) / h;
    d.north_cross = (((up[j + 1] + mid[j + 1]) - up[j - 1]) - mid[j - 1]) / four_h;
    return d;
}

// One edge weight, shared by both components.
inline double edge_weight(double u_normal, double u_cross, double v_normal, double v_cross, double eps_squared) {
    const double s = (((u_normal * u_normal) + (u_cross * u_cross)) + (v_normal * v_normal)) + (v_cross * v_cross);
    return 1.0 / std::sqrt(s + eps_squared);
}

struct EdgeWeights {
    double east, west, south, north;
};

inline double divergence(const double* up, const double* mid, const double* down, int j, const EdgeWeights& g,
                         double hh) {
    const double c = mid[j];
    return (((mid[j + 1] - c) * g.east) - ((c - mid[j - 1]) * g.west)) / hh +
           (((down[j] - c) * g.south) - ((c - up[j]) * g.north)) / hh;
}

// Between iterations the box border takes these values: zero on the first
// and last box row (except the last column) and on the first box column; on
// the last box column, the new value of its left neighbour for the rows
// strictly inside, the new value of the last interior cell at the bottom
// corner, and zero at the top corner. Stored results depend on exactly this.
void set_box_border(RealGrid& f, const FlowBox& box) {
    const int r0 = box.row0;
    const int c0 = box.col0;
    const int r1 = box.row0 + box.size;
    const int c1 = box.col0 + box.size;
    if (box.size >= 1) {
        for (int i = r0 + 1; i < r1; ++i) f(i, c1) = f(i, c1 - 1);
        f(r1, c1) = box.size >= 2 ? f(r1 - 1, c1 - 1) : 0.0;
        f(r0, c1) = 0.0;
    }
    for (int j = c0; j < c1; ++j) {
        f(r0, j) = 0.0;
        f(r1, j) = 0.0;
    }
    for (int i = r0; i <= r1; ++i) f(i, c0) = 0.0;
}

}  // namespace

void estimate_flow(RealGrid& u, RealGrid& v, const RealGrid& m, const RealGrid& t, const FlowBox& box, int rows,
                   int cols, double h, const FlowConstants& constants, const StopCheck& stop, int iterations) {
    const double four_h = 4.0 * h;
    const double hh = h * h;
    const double eps_squared = constants.epsilon * constants.epsilon;
    const double tau = constants.tau;
    const double lambda = constants.lambda;
    const double alpha = constants.alpha;
    const double beta = constants.beta;
    const int r0 = box.row0;
    const int c0 = box.col0;
    const int r1 = box.row0 + box.size;
    const int c1 = box.col0 + box.size;

    // Only interior cells of the scratch grids are ever written.
    RealGrid next_u(rows, cols);
    RealGrid next_v(rows, cols);

    for (int iteration = 0; iteration < iterations; ++iteration) {
        stop();
        for (int i = r0 + 1; i < r1; ++i) {
            const double* u_up = u.row(i - 1);
            const double* u_mid = u.row(i);
            const double* u_down = u.row(i + 1);
            const double* v_up = v.row(i - 1);
            const double* v_mid = v.row(i);
            const double* v_down = v.row(i + 1);
            const double* m_up = m.row(i - 1);
            const double* m_mid = m.row(i);
            const double* m_down = m.row(i + 1);
            const double* t_mid = t.row(i);
            double* u_out = next_u.row(i);
            double* v_out = next_v.row(i);
            for (int j = c0 + 1; j < c1; ++j) {
                const EdgeDifferences du = edge_differences(u_up, u_mid, u_down, j, h, four_h);
                const EdgeDifferences dv = edge_differences(v_up, v_mid, v_down, j, h, four_h);
                EdgeWeights g;
                g.east = edge_weight(du.east_normal, du.east_cross, dv.east_normal, dv.east_cross, eps_squared);
                g.west = edge_weight(du.west_normal, du.west_cross, dv.west_normal, dv.west_cross, eps_squared);
                g.south = edge_weight(du.south_normal, du.south_cross, dv.south_normal, dv.south_cross, eps_squared);
                g.north = edge_weight(du.north_normal, du.north_cross, dv.north_normal, dv.north_cross, eps_squared);
                const double div_u = divergence(u_up, u_mid, u_down, j, g, hh);
                const double div_v = divergence(v_up, v_mid, v_down, j, g, hh);

                const double uc = u_mid[j];
                const double vc = v_mid[j];
                const double mc = m_mid[j];
                // The residual uses forward differences of m, the data term backward ones.
                const double rho = ((((m_mid[j + 1] - mc) / h) * uc) + (((m_down[j] - mc) / h) * vc)) + (t_mid[j] - mc);
                const double data = lambda * rho;
                u_out[j] = uc + tau * (((alpha * div_u) - (beta * uc)) - ((data * (mc - m_mid[j - 1])) / h));
                v_out[j] = vc + tau * (((alpha * div_v) - (beta * vc)) - ((data * (mc - m_up[j])) / h));
            }
        }
        for (int i = r0 + 1; i < r1; ++i) {
            double* u_row = u.row(i);
            double* v_row = v.row(i);
            const double* u_new = next_u.row(i);
            const double* v_new = next_v.row(i);
            for (int j = c0 + 1; j < c1; ++j) {
                u_row[j] = u_new[j];
                v_row[j] = v_new[j];
            }
        }
        set_box_border(u, box);
        set_box_border(v, box);
    }
}

}  // namespace qelto
