// Row loops of the integer curvature flow. Each pixel is one lane, with the
// reference kernel's operations in its order. The face terms take exact
// integer differences and sums, so a pixel's east face is its right
// neighbour's west face and its south face the lower neighbour's north face,
// whatever order the sums are written in; the next row's faces are computed
// in the loop that updates this row, so that their square roots overlap the
// update's other work.
#include <cmath>
#include <cstdint>

#include "vector/kernels.hpp"
#include "vector/path_namespace.hpp"

namespace qelto::vector::QELTO_VECTOR_PATH {

namespace {

// The differences and four-term sums are whole numbers below 2^35, exact in
// double; rounding that to float is the rounding of the integer itself.
template <bool Exact>
inline double face_term(double difference, double tangential, const IntegerCurvatureFlowStep& s) {
    const float a = over<Exact>(static_cast<float>(difference), s.f, s.inv_f);
    const float b = over<Exact>(static_cast<float>(tangential), s.q, s.inv_q);
    return a * a + b * b;
}

// The loops below mix doubles with 32-bit floats and ints, so one iteration
// of their vector loop covers twice a register's doubles.
constexpr int mixed_width = 2 * lanes;

// Face between rows a and b (below it) at each interior column: sqrt of the
// face term and the flux sqrt(1 / (term + eps)) * (b - a). Rows come as
// doubles (the ints converted exactly, once per row and step).
template <bool Exact>
void integer_vertical_faces(const double* QELTO_RESTRICT a, const double* QELTO_RESTRICT b,
                            const IntegerCurvatureFlowStep& s, double* QELTO_RESTRICT root,
                            double* QELTO_RESTRICT flux) {
    const double eps = s.eps;
    in_whole_vectors<mixed_width>(1, s.cols - 1, [&](int from, int to) {
        QELTO_INDEPENDENT_ITERATIONS
        for (int j = from; j < to; ++j) {
            const double difference = b[j] - a[j];
            const double tangential = ((a[j + 1] + b[j + 1]) - a[j - 1]) - b[j - 1];
            const double term = face_term<Exact>(difference, tangential, s);
            root[j] = std::sqrt(term);
            flux[j] = std::sqrt(1.0 / (term + eps)) * difference;
        }
    });
}

// The faces of row mid (not the first or last row) at column j: the
// horizontal face between columns j and j + 1 (h_root, h_flux at j) and the
// vertical face between mid and down (v_root, v_flux at j). Both read mid[j],
// mid[j + 1], down[j] and down[j + 1]. At j = 0 the vertical face is a
// by-product of the rows' padding, never read.
template <bool Exact>
inline void integer_row_face(const double* QELTO_RESTRICT up, const double* QELTO_RESTRICT mid,
                             const double* QELTO_RESTRICT down, int j, const IntegerCurvatureFlowStep& s,
                             double* QELTO_RESTRICT h_root, double* QELTO_RESTRICT h_flux,
                             double* QELTO_RESTRICT v_root, double* QELTO_RESTRICT v_flux) {
    const double m_w = mid[j - 1], m_c = mid[j], m_e = mid[j + 1];
    const double d_w = down[j - 1], d_c = down[j], d_e = down[j + 1];
    const double u_c = up[j], u_e = up[j + 1];

    const double h_difference = m_e - m_c;
    const double h_tangential = ((d_c + d_e) - u_c) - u_e;
    const double h_term = face_term<Exact>(h_difference, h_tangential, s);
    h_root[j] = std::sqrt(h_term);
    h_flux[j] = std::sqrt(1.0 / (h_term + s.eps)) * h_difference;

    const double v_difference = d_c - m_c;
    const double v_tangential = ((m_e + d_e) - m_w) - d_w;
    const double v_term = face_term<Exact>(v_difference, v_tangential, s);
    v_root[j] = std::sqrt(v_term);
    v_flux[j] = std::sqrt(1.0 / (v_term + s.eps)) * v_difference;
}

// Row `row` of the input as doubles; index -1 and cols (the neighbouring
// rows' ends, or the buffer's own padding) are read by the face loops'
// by-products only.
inline void widen_row(const std::int32_t* QELTO_RESTRICT in, int cols, double* QELTO_RESTRICT out) {
    QELTO_INDEPENDENT_ITERATIONS
    for (int j = 0; j < cols; ++j) out[j] = static_cast<double>(in[j]);
}

// Truncation toward zero to a 32-bit int, int_out_of_range (INT32_MIN) for
// NaN and values whose whole part does not fit. Branch-free: the conversion
// only ever sees a value in range.
inline std::int32_t truncate(double v) {
    const bool fits = v > -2147483649.0 && v < 2147483648.0;
    const std::int32_t t = static_cast<std::int32_t>(fits ? v : 0.0);
    return fits ? t : INT32_MIN;
}

// Updates row `centre` from its faces and its north faces, and with Ahead
// computes the faces of the next row (rows up .. down) in the same loop, so
// that their square roots and divisions overlap the update's other work.
template <bool Exact, bool Ahead>
void integer_update_row(const double* QELTO_RESTRICT centre, const RowFaces& here,
                        const double* QELTO_RESTRICT n_root, const double* QELTO_RESTRICT n_flux,
                        std::int32_t* QELTO_RESTRICT out, const double* QELTO_RESTRICT up,
                        const double* QELTO_RESTRICT mid, const double* QELTO_RESTRICT down, const RowFaces& next,
                        const IntegerCurvatureFlowStep& s) {
    const double r = s.r, time_step = s.time_step;
    const double* QELTO_RESTRICT e_root = here.east_root;
    const double* QELTO_RESTRICT e_flux = here.east_flux;
    const double* QELTO_RESTRICT s_root = here.south_root;
    const double* QELTO_RESTRICT s_flux = here.south_flux;
    double* QELTO_RESTRICT next_e_root = next.east_root;
    double* QELTO_RESTRICT next_e_flux = next.east_flux;
    double* QELTO_RESTRICT next_s_root = next.south_root;
    double* QELTO_RESTRICT next_s_flux = next.south_flux;
    if constexpr (Ahead) {
        integer_row_face<Exact>(up, mid, down, 0, s, next_e_root, next_e_flux, next_s_root, next_s_flux);
    }
    in_whole_vectors<mixed_width>(1, s.cols - 1, [&](int from, int to) {
        QELTO_INDEPENDENT_ITERATIONS
        for (int j = from; j < to; ++j) {
            if constexpr (Ahead) {
                integer_row_face<Exact>(up, mid, down, j, s, next_e_root, next_e_flux, next_s_root, next_s_flux);
            }
            // e_flux[j] is the face to the right, e_flux[j - 1] the one to the left.
            const double k = (e_flux[j] - e_flux[j - 1]) * r + (s_flux[j] - n_flux[j]) * r;
            const double g = ((e_root[j - 1] + s_root[j]) + n_root[j]) + e_root[j];
            out[j] = truncate(k * ((g * 0.25) * time_step) + centre[j]);
        }
    });
}

template <bool Exact>
void integer_step(const IntegerCurvatureFlowStep& s) {
    const int cols = s.cols;
    const int first = s.row_begin, end = s.row_end;
    ScratchRows scratch(s.scratch, cols);
    double* north_root = scratch.take();
    double* north_flux = scratch.take();
    RowFaces here = scratch.take_faces();
    RowFaces next = scratch.take_faces();
    // Four widened rows, each with one padding value on either side: while
    // row i is updated, rows i, i + 1 and i + 2 (mid, down, ahead), and row
    // i + 3 goes into the fourth (up), a row before the face loop reads it
    // unaligned, so that its stores have long landed. No row past `end` is
    // read: in a band, those rows may still be another band's work.
    const long padded = cols + 2;
    double* up = scratch.take() + 1;
    double* mid = up + padded;
    double* down = mid + padded;
    double* ahead = down + padded;
    auto input_row = [&](int i) { return s.in + static_cast<long>(i) * cols; };
    widen_row(input_row(first - 1), cols, up);
    widen_row(input_row(first), cols, mid);
    widen_row(input_row(first + 1), cols, down);
    if (first + 2 <= end) widen_row(input_row(first + 2), cols, ahead);
    // The first row's faces, computed afresh in every band.
    integer_vertical_faces<Exact>(up, mid, s, north_root, north_flux);
    integer_row_face<Exact>(up, mid, down, 0, s, here.east_root, here.east_flux, here.south_root, here.south_flux);
    {
        double* QELTO_RESTRICT e_root = here.east_root;
        double* QELTO_RESTRICT e_flux = here.east_flux;
        double* QELTO_RESTRICT s_root = here.south_root;
        double* QELTO_RESTRICT s_flux = here.south_flux;
        in_whole_vectors<mixed_width>(1, cols - 1, [&](int from, int to) {
            QELTO_INDEPENDENT_ITERATIONS
            for (int j = from; j < to; ++j) integer_row_face<Exact>(up, mid, down, j, s, e_root, e_flux, s_root, s_flux);
        });
    }
    for (int i = first; i < end; ++i) {
        // up, mid, down and ahead hold rows i - 1 .. i + 2; row i - 1 is done with.
        std::int32_t* out = s.out + static_cast<long>(i) * cols;
        if (i + 3 <= end) widen_row(input_row(i + 3), cols, up);
        if (i + 1 < end) {
            // The faces of row i + 1 read rows i .. i + 2.
            integer_update_row<Exact, true>(mid, here, north_root, north_flux, out, mid, down, ahead, next, s);
        } else {
            integer_update_row<Exact, false>(mid, here, north_root, north_flux, out, mid, down, ahead, next, s);
        }
        // This row's south faces are the next row's north faces.
        swap_values(north_root, here.south_root);
        swap_values(north_flux, here.south_flux);
        swap_values(here, next);
        double* t = up; up = mid; mid = down; down = ahead; ahead = t;
    }
}

}  // namespace

void integer_curvature_flow_step(const IntegerCurvatureFlowStep& s) {
    if (s.rows < 3 || s.cols < 3 || s.row_begin >= s.row_end) return;
    if (s.exact_reciprocals) {
        integer_step<true>(s);
    } else {
        integer_step<false>(s);
    }
}

}  // namespace qelto::vector::QELTO_VECTOR_PATH
