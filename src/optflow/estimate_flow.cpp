#include "optflow/estimate_flow.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "threads/bands.hpp"
#include "vector/kernels.hpp"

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

// What one iteration of one interior cell costs on the widest path, for
// sizing the bands (speed table: about 2 to 3 ns).
constexpr double ns_per_cell_iteration = 2.5;

// What waiting on the neighbouring bands costs once, in the same units:
// about two microseconds on 15 cores (from optf timed at box sides 51 to 151).
constexpr double ns_per_exchange = 2000.0;

// How many iterations a band runs between two exchanges. Each more saves a
// share of the exchange and costs about one row recomputed per iteration, so
// the best is near the square root of their ratio; a band's reach into its
// neighbours may not pass their far edge, so never more than the thinnest
// band's rows (inner rows in `limit` bands).
int iterations_per_exchange(int inner, int limit) {
    if (limit <= 1) return 1;
    const double ns_per_row = static_cast<double>(inner) * ns_per_cell_iteration;
    const int best = static_cast<int>(std::lround(std::sqrt(ns_per_exchange / ns_per_row)));
    return std::max(1, std::min(best, inner / limit));
}

// The iterations on box-sized buffers, in bands of interior rows. One band
// step runs `block` iterations and is followed by one exchange with the
// neighbouring bands: it reads the shared state up to `block` rows into each
// neighbour and recomputes those rows on its own copies, one row fewer each
// iteration, so that its last iteration has exactly its own rows. Step s reads
// shared buffer s % 2 and writes the other, so any band split at any step
// finds the previous step's values where it looks.
struct BandedIterations {
    struct Band {
        std::vector<double> scratch;
        RealGrid u[2], v[2];  // box-sized; only the band's rows and halo are touched
    };

    const vector::Kernels& kernels;
    vector::EstimateFlowIteration common;
    int iterations;
    int block;  // iterations per band step; at most the thinnest band's rows
    RealGrid u[2], v[2];
    std::vector<Band> bands;

    void operator()(int band, int row_begin, int row_end, int step) {
        Band& own = bands[band];
        const int size = common.size;
        const int count = std::min(block, iterations - step * block);
        vector::EstimateFlowIteration s = common;
        s.scratch = own.scratch.data();
        for (int k = 0; k < count; ++k) {
            const int reach = count - 1 - k;
            const RealGrid& in_u = k == 0 ? u[step % 2] : own.u[(k - 1) % 2];
            const RealGrid& in_v = k == 0 ? v[step % 2] : own.v[(k - 1) % 2];
            RealGrid& out_u = k == count - 1 ? u[(step + 1) % 2] : own.u[k % 2];
            RealGrid& out_v = k == count - 1 ? v[(step + 1) % 2] : own.v[k % 2];
            s.u = in_u.data();
            s.v = in_v.data();
            s.next_u = out_u.data();
            s.next_v = out_v.data();
            s.row_begin = std::max(1, row_begin - reach);
            s.row_end = std::min(size, row_end + reach);
            kernels.estimate_flow_iteration(s);
            // The target's border still holds older values: the border rule
            // rewrites the part next to the rows just computed.
            set_border_rows(out_u, s.row_begin, s.row_end);
            set_border_rows(out_v, s.row_begin, s.row_end);
        }
    }

    // set_box_border on a box of its own (corner 0, 0), restricted to the
    // border cells of interior rows [row_begin, row_end), plus the first and
    // last box rows when the range reaches them.
    void set_border_rows(RealGrid& f, int row_begin, int row_end) const {
        const int size = common.size;
        for (int i = row_begin; i < row_end; ++i) {
            f(i, size) = f(i, size - 1);
            f(i, 0) = 0.0;
        }
        if (row_begin == 1) std::fill(f.row(0), f.row(0) + size + 1, 0.0);
        if (row_end == size) {
            std::fill(f.row(size), f.row(size) + size, 0.0);
            f(size, size) = f(size - 1, size - 1);
        }
    }
};

void on_vector_path(VectorPath path, RealGrid& u, RealGrid& v, const RealGrid& m, const RealGrid& t,
                    const FlowBox& box, double h, const FlowConstants& constants, const StopCheck& stop,
                    int iterations) {
    const int size = box.size;
    if (size < 2) {
        // No interior: every iteration only applies the border rule.
        if (iterations > 0) {
            stop();
            set_box_border(u, box);
            set_box_border(v, box);
        }
        return;
    }
    const int stride = size + 1;
    const int inner = size - 1;

    // Only the box changes: the iterations run on box-sized copies of u and v.
    BandedIterations stage{vector::kernels_for(path), {}, iterations, 1, {}, {}, {}};
    for (int k = 0; k < 2; ++k) {
        stage.u[k] = RealGrid(stride, stride);
        stage.v[k] = RealGrid(stride, stride);
    }
    for (int i = 0; i <= size; ++i) {
        std::copy(u.row(box.row0 + i) + box.col0, u.row(box.row0 + i) + box.col0 + stride, stage.u[0].row(i));
        std::copy(v.row(box.row0 + i) + box.col0, v.row(box.row0 + i) + box.col0 + stride, stage.v[0].row(i));
    }

    // What m and t contribute does not change between iterations.
    const std::size_t inner_cells = static_cast<std::size_t>(inner) * static_cast<std::size_t>(inner);
    std::vector<double> m_dx(inner_cells), m_dy(inner_cells), t_minus_m(inner_cells), m_back_x(inner_cells),
        m_back_y(inner_cells);
    for (int i = 1, k = 0; i < size; ++i) {
        const double* m_up = m.row(box.row0 + i - 1) + box.col0;
        const double* m_mid = m.row(box.row0 + i) + box.col0;
        const double* m_down = m.row(box.row0 + i + 1) + box.col0;
        const double* t_mid = t.row(box.row0 + i) + box.col0;
        for (int j = 1; j < size; ++j, ++k) {
            const double mc = m_mid[j];
            m_dx[k] = (m_mid[j + 1] - mc) / h;
            m_dy[k] = (m_down[j] - mc) / h;
            t_minus_m[k] = t_mid[j] - mc;
            m_back_x[k] = mc - m_mid[j - 1];
            m_back_y[k] = mc - m_up[j];
        }
    }

    vector::EstimateFlowIteration& s = stage.common;
    s.m_dx = m_dx.data();
    s.m_dy = m_dy.data();
    s.t_minus_m = t_minus_m.data();
    s.m_back_x = m_back_x.data();
    s.m_back_y = m_back_y.data();
    s.size = size;
    s.h = h;
    s.four_h = 4.0 * h;
    s.hh = h * h;
    s.eps_squared = constants.epsilon * constants.epsilon;
    s.tau = constants.tau;
    s.lambda = constants.lambda;
    s.alpha = constants.alpha;
    s.beta = constants.beta;
    s.exact_reciprocals = vector::exact_reciprocal(s.h, &s.inv_h) &&
                          vector::exact_reciprocal(s.four_h, &s.inv_four_h) &&
                          vector::exact_reciprocal(s.hh, &s.inv_hh);

    const double ns_per_iteration = static_cast<double>(inner_cells) * ns_per_cell_iteration;
    const int limit = threads::band_limit({1, size, ns_per_iteration});
    stage.block = iterations_per_exchange(inner, limit);
    stage.bands.resize(limit);
    for (BandedIterations::Band& b : stage.bands) {
        b.scratch.assign(6 * (static_cast<std::size_t>(stride) + 8), 0.0);
        if (stage.block > 1) {
            for (int k = 0; k < 2; ++k) {
                b.u[k] = RealGrid(stride, stride);
                b.v[k] = RealGrid(stride, stride);
            }
        }
    }
    const int steps = iterations / stage.block + (iterations % stage.block != 0);
    // A band reaches stage.block rows into each neighbour, and no further.
    const threads::BandWork work{1, size, ns_per_iteration * stage.block, stage.block};
    threads::run_in_bands(work, limit, steps, stop, stage);

    const RealGrid& result_u = stage.u[steps % 2];
    const RealGrid& result_v = stage.v[steps % 2];
    for (int i = 0; i <= size; ++i) {
        std::copy(result_u.row(i), result_u.row(i) + stride, u.row(box.row0 + i) + box.col0);
        std::copy(result_v.row(i), result_v.row(i) + stride, v.row(box.row0 + i) + box.col0);
    }
}

void reference_formulas(RealGrid& u, RealGrid& v, const RealGrid& m, const RealGrid& t, const FlowBox& box, int rows,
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

}  // namespace

void estimate_flow(RealGrid& u, RealGrid& v, const RealGrid& m, const RealGrid& t, const FlowBox& box, int rows,
                   int cols, double h, const FlowConstants& constants, const StopCheck& stop, int iterations,
                   KernelChoice kernel) {
    if (kernel.reference) {
        reference_formulas(u, v, m, t, box, rows, cols, h, constants, stop, iterations);
    } else {
        on_vector_path(kernel.path, u, v, m, t, box, h, constants, stop, iterations);
    }
}

}  // namespace qelto
