// Row loops of the curvature flow. Each pixel is one lane; the operations are
// those of the reference kernel in the same order, only shared where they are
// the same operation on the same operands:
// - the face between rows i and i+1 is the south face of row i and the north
//   face of row i+1 (same sums, same differences), so it is computed once;
// - likewise the face between columns j and j+1 is the east face of pixel j
//   and the west face of pixel j+1: the same normal difference over h, and
//   a tangential sum whose first two terms come in the other order (a + b ==
//   b + a exactly) and whose subtractions come in the same order.
// The faces of the next row are computed in the loop that updates this one:
// alone, a face loop waits on the divide unit and an update loop leaves it
// idle.
#include <cmath>

#include "vector/kernels.hpp"
#include "vector/path_namespace.hpp"

namespace qelto::vector::QELTO_VECTOR_PATH {

namespace {

// The face between row a and the row b below it at column j: sqrt of the
// squared gradient, and the flux sqrt(1 / (g + eps)) * (b - a).
template <bool Exact>
inline void vertical_face(const double* QELTO_RESTRICT a, const double* QELTO_RESTRICT b, int j,
                          const CurvatureFlowStep& s, double* QELTO_RESTRICT root, double* QELTO_RESTRICT flux) {
    const double g = square(over<Exact>((((a[j + 1] + b[j + 1]) - a[j - 1]) - b[j - 1]), s.q, s.inv_q)) +
                     square(over<Exact>(b[j] - a[j], s.h, s.inv_h));
    root[j] = std::sqrt(g);
    flux[j] = std::sqrt(1.0 / (g + s.eps)) * (b[j] - a[j]);
}

// The face between columns j and j + 1 of row mid: sqrt of the squared
// gradient and the flux.
template <bool Exact>
inline void horizontal_face(const double* QELTO_RESTRICT up, const double* QELTO_RESTRICT mid,
                            const double* QELTO_RESTRICT down, int j, const CurvatureFlowStep& s,
                            double* QELTO_RESTRICT root, double* QELTO_RESTRICT flux) {
    const double g = square(over<Exact>((((down[j] + down[j + 1]) - up[j]) - up[j + 1]), s.q, s.inv_q)) +
                     square(over<Exact>(mid[j + 1] - mid[j], s.h, s.inv_h));
    root[j] = std::sqrt(g);
    flux[j] = std::sqrt(1.0 / (g + s.eps)) * (mid[j + 1] - mid[j]);
}

// The faces of the row mid: east for j = 0 .. cols - 2, south for the
// interior columns.
template <bool Exact>
void row_faces(const double* QELTO_RESTRICT up, const double* QELTO_RESTRICT mid, const double* QELTO_RESTRICT down,
               const CurvatureFlowStep& s, const RowFaces& out) {
    double* QELTO_RESTRICT e_root = out.east_root;
    double* QELTO_RESTRICT e_flux = out.east_flux;
    double* QELTO_RESTRICT s_root = out.south_root;
    double* QELTO_RESTRICT s_flux = out.south_flux;
    horizontal_face<Exact>(up, mid, down, 0, s, e_root, e_flux);
    in_whole_vectors<lanes>(1, s.cols - 1, [&](int from, int to) {
        QELTO_INDEPENDENT_ITERATIONS
        for (int j = from; j < to; ++j) {
            horizontal_face<Exact>(up, mid, down, j, s, e_root, e_flux);
            vertical_face<Exact>(mid, down, j, s, s_root, s_flux);
        }
    });
}

// Updates row i (mid) from its faces and its north faces; with Ahead, also
// computes the faces of row i + 1 (rows mid, down, below) in the same loop,
// so that their square roots and divisions overlap the update's other work.
template <bool Exact, bool Ahead>
void update_row(const CurvatureFlowStep& s, int i, const RowFaces& here, const double* QELTO_RESTRICT n_root,
                const double* QELTO_RESTRICT n_flux, const RowFaces& next) {
    const int cols = s.cols;
    const double r = s.r, mean_factor = s.mean_factor, time_step = s.time_step;
    const double* QELTO_RESTRICT mid = s.in + static_cast<long>(i) * cols;
    const double* QELTO_RESTRICT down = mid + cols;
    const double* QELTO_RESTRICT below = Ahead ? down + cols : nullptr;
    double* QELTO_RESTRICT out = s.out + static_cast<long>(i) * cols;
    const double* QELTO_RESTRICT s_root = here.south_root;
    const double* QELTO_RESTRICT s_flux = here.south_flux;
    const double* QELTO_RESTRICT e_root = here.east_root;
    const double* QELTO_RESTRICT e_flux = here.east_flux;
    double* QELTO_RESTRICT next_e_root = next.east_root;
    double* QELTO_RESTRICT next_e_flux = next.east_flux;
    double* QELTO_RESTRICT next_s_root = next.south_root;
    double* QELTO_RESTRICT next_s_flux = next.south_flux;
    if constexpr (Ahead) horizontal_face<Exact>(mid, down, below, 0, s, next_e_root, next_e_flux);
    in_whole_vectors<lanes>(1, cols - 1, [&](int from, int to) {
        QELTO_INDEPENDENT_ITERATIONS
        for (int j = from; j < to; ++j) {
            if constexpr (Ahead) {
                horizontal_face<Exact>(mid, down, below, j, s, next_e_root, next_e_flux);
                vertical_face<Exact>(down, below, j, s, next_s_root, next_s_flux);
            }
            // The west face of pixel j is the east face of pixel j - 1.
            const double curvature = ((e_flux[j] - e_flux[j - 1]) * r) + ((s_flux[j] - n_flux[j]) * r);
            const double magnitude = (((e_root[j - 1] + s_root[j]) + n_root[j]) + e_root[j]) * mean_factor;
            out[j] = (curvature * (magnitude * time_step)) + mid[j];
        }
    });
}

template <bool Exact>
void step(const CurvatureFlowStep& s) {
    const int rows = s.rows, cols = s.cols;
    const int begin = s.row_begin, end = s.row_end;
    ScratchRows scratch(s.scratch, cols);
    double* north_root = scratch.take();
    double* north_flux = scratch.take();
    RowFaces here = scratch.take_faces();
    RowFaces next = scratch.take_faces();
    {
        // The first row's north faces: the south faces of the row above, as
        // the row above computes them.
        const double* QELTO_RESTRICT first = s.in + static_cast<long>(begin - 1) * cols;
        const double* QELTO_RESTRICT second = first + cols;
        double* QELTO_RESTRICT root = north_root;
        double* QELTO_RESTRICT flux = north_flux;
        in_whole_vectors<lanes>(1, cols - 1, [&](int from, int to) {
            QELTO_INDEPENDENT_ITERATIONS
            for (int j = from; j < to; ++j) vertical_face<Exact>(first, second, j, s, root, flux);
        });
    }
    const double* above = s.in + static_cast<long>(begin - 1) * cols;
    row_faces<Exact>(above, above + cols, above + 2 * cols, s, here);
    for (int i = begin; i < end; ++i) {
        if (i + 1 < end) {
            update_row<Exact, true>(s, i, here, north_root, north_flux, next);
        } else {
            update_row<Exact, false>(s, i, here, north_root, north_flux, next);
        }
        // This row's south faces are the next row's north faces.
        swap_values(north_root, here.south_root);
        swap_values(north_flux, here.south_flux);
        swap_values(here, next);
    }
}

}  // namespace

void curvature_flow_step(const CurvatureFlowStep& s) {
    if (s.rows < 3 || s.cols < 3 || s.row_begin < 1 || s.row_end > s.rows - 1 || s.row_begin >= s.row_end) return;
    if (s.exact_reciprocals) {
        step<true>(s);
    } else {
        step<false>(s);
    }
}

}  // namespace qelto::vector::QELTO_VECTOR_PATH
