// Row loops of the level-set stages. Each pixel is one lane, with the
// reference kernel's operations in its order; shared between pixels only
// where the operation and its operands are the same:
// - integer flow: the face terms take exact integer differences and sums, so
//   a pixel's east face is its right neighbour's west face and its south face
//   the lower neighbour's north face, whatever order the sums are written in;
//   the next row's faces are computed in the loop that updates this row, so
//   that their square roots overlap the update's other work;
// - contour and reinitialisation: (f[j+1] - f[j]) / h is the forward
//   difference of pixel j and the backward one of pixel j+1 (likewise down a
//   column). The contour's face sums add their terms in different orders on
//   neighbouring pixels, so they are computed per pixel. Where the spacings
//   are powers of two the reinitialisation shares nothing: a difference is
//   then a subtraction and a multiplication, cheaper than a trip through
//   scratch.
#include <cmath>
#include <cstdint>

#include "vector/kernels.hpp"
#include "vector/path_namespace.hpp"

namespace qelto::vector::QELTO_VECTOR_PATH {

namespace {

// --- integer curvature flow ---------------------------------------------------

// The differences and four-term sums are whole numbers below 2^35, exact in
// double; rounding that to float is the rounding of the integer itself.
template <bool Exact>
inline double face_term(double difference, double tangential, const IntegerFlowStep& s) {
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
                            const IntegerFlowStep& s, double* QELTO_RESTRICT root, double* QELTO_RESTRICT flux) {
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
                             const double* QELTO_RESTRICT down, int j, const IntegerFlowStep& s,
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
                        const IntegerFlowStep& s) {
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
void integer_step(const IntegerFlowStep& s) {
    const int rows = s.rows, cols = s.cols;
    ScratchRows scratch(s.scratch, cols);
    double* north_root = scratch.take();
    double* north_flux = scratch.take();
    RowFaces here = scratch.take_faces();
    RowFaces next = scratch.take_faces();
    // Four widened rows, each with one padding value on either side: while
    // row i is updated, rows i, i + 1 and i + 2 (mid, down, ahead), and row
    // i + 3 goes into the fourth (up), a row before the face loop reads it
    // unaligned, so that its stores have long landed.
    const long padded = cols + 2;
    double* up = scratch.take() + 1;
    double* mid = up + padded;
    double* down = mid + padded;
    double* ahead = down + padded;
    widen_row(s.in, cols, up);
    widen_row(s.in + cols, cols, mid);
    widen_row(s.in + 2 * cols, cols, down);
    if (rows > 3) widen_row(s.in + 3 * cols, cols, ahead);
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
    for (int i = 1; i < rows - 1; ++i) {
        // up, mid, down and ahead hold rows i - 1 .. i + 2; row i - 1 is done with.
        std::int32_t* out = s.out + static_cast<long>(i) * cols;
        if (i + 3 < rows) widen_row(s.in + static_cast<long>(i + 3) * cols, cols, up);
        if (i + 1 < rows - 1) {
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

// --- geodesic active contour ---------------------------------------------------

template <bool Exact>
void contour(const ContourStep& s) {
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
        const double* QELTO_RESTRICT above = s.in - stride;
        const double* QELTO_RESTRICT first = s.in;
        QELTO_INDEPENDENT_ITERATIONS
        for (int j = 0; j <= span; ++j) dy_north[j] = over<Exact>(first[j] - above[j], h2, inv_h2);
    }
    for (int i = 0; i <= span; ++i) {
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

// --- reinitialisation -------------------------------------------------------

// The reference squares the larger of max(0, p) and -min(0, m), where (p, m)
// is (backward, forward) on the positive side and (forward, backward) on the
// other. With the starting sign k = +-1, t = k * backward and u = -(k *
// forward), that is the larger of max(0, t) and u on both sides: the two swap
// places on the negative side and differ at most in the sign of a zero, which
// the square drops. A NaN t or u gives what the reference's NaN gives. Each
// step multiplies by a factor (k, or k / h where 1 / h is exact) instead of
// choosing lanes; the sign flips are exact since rounding is symmetric.
inline double upwind_square(double t, double u) {
    const double a = 0.0 < t ? t : 0.0;
    const double m = u > a ? u : a;  // a NaN u keeps a, like min(0, NaN) == 0
    return m * m;
}

// With exact reciprocals each pixel forms its own differences in the row
// pass (a subtraction and a multiplication cost less than a store and two
// reloads): with f = k / h, t = (C - W) * f and u = (C - E) * f, since
// -((E - C) * f) == (C - E) * f.
template <bool EqualSpacing>
void reinitialization_exact(const ReinitializationStep& s) {
    const int span = s.span;
    const int stride = s.stride;
    const int inner = span - 1;
    for (int r = 1; r < span; ++r) {
        const double* QELTO_RESTRICT here = s.in + static_cast<long>(r) * stride;
        const double* QELTO_RESTRICT up = here - stride;
        const double* QELTO_RESTRICT down = here + stride;
        double* QELTO_RESTRICT out = s.out + static_cast<long>(r) * stride;
        const long k0 = static_cast<long>(r - 1) * inner - 1;
        const double* QELTO_RESTRICT factor_x = s.factor_x + k0;
        const double* QELTO_RESTRICT factor_y = (EqualSpacing ? s.factor_x : s.factor_y) + k0;
        const double* QELTO_RESTRICT speed = s.speed + k0;
        QELTO_INDEPENDENT_ITERATIONS
        for (int c = 1; c < span; ++c) {
            const double C = here[c];
            const double fx = factor_x[c], fy = factor_y[c];
            const double gx2 = upwind_square((C - here[c - 1]) * fx, (C - here[c + 1]) * fx);
            const double gy2 = upwind_square((C - up[c]) * fy, (C - down[c]) * fy);
            const double g = std::sqrt(gy2 + gx2);
            out[c] = (1.0 - g) * speed[c] + C;
        }
    }
}

// A general spacing: each division is shared between neighbours (pixel c's
// forward difference is pixel c + 1's backward one), so the differences go
// through scratch rows first; the factors are the signs k.
void reinitialization(const ReinitializationStep& s) {
    const int span = s.span;
    const int stride = s.stride;
    const int inner = span - 1;
    const double h1 = s.h1, h2 = s.h2;
    double* QELTO_RESTRICT dx = s.scratch;  // index c: (f[c] - f[c-1]) / h1
    double* dy_north = s.scratch + stride;
    double* dy_south = s.scratch + 2 * stride;
    {
        const double* QELTO_RESTRICT above = s.in;
        const double* QELTO_RESTRICT first = s.in + stride;
        QELTO_INDEPENDENT_ITERATIONS
        for (int c = 1; c < span; ++c) dy_north[c] = (first[c] - above[c]) / h2;
    }
    for (int r = 1; r < span; ++r) {
        const double* QELTO_RESTRICT here = s.in + static_cast<long>(r) * stride;
        const double* QELTO_RESTRICT down = here + stride;
        double* QELTO_RESTRICT out = s.out + static_cast<long>(r) * stride;
        const double* QELTO_RESTRICT sign = s.factor_x + static_cast<long>(r - 1) * inner - 1;
        const double* QELTO_RESTRICT speed = s.speed + static_cast<long>(r - 1) * inner - 1;
        double* QELTO_RESTRICT south = dy_south;
        QELTO_INDEPENDENT_ITERATIONS
        for (int c = 1; c <= span; ++c) dx[c] = (here[c] - here[c - 1]) / h1;
        QELTO_INDEPENDENT_ITERATIONS
        for (int c = 1; c < span; ++c) south[c] = (down[c] - here[c]) / h2;
        const double* QELTO_RESTRICT xd = dx;
        const double* QELTO_RESTRICT north = dy_north;
        const double* QELTO_RESTRICT south_in = dy_south;
        QELTO_INDEPENDENT_ITERATIONS
        for (int c = 1; c < span; ++c) {
            const double k = sign[c];
            const double gx2 = upwind_square(xd[c] * k, -(xd[c + 1] * k));
            const double gy2 = upwind_square(north[c] * k, -(south_in[c] * k));
            const double g = std::sqrt(gy2 + gx2);
            out[c] = (1.0 - g) * speed[c] + here[c];
        }
        dy_south = dy_north;
        dy_north = south;
    }
}

}  // namespace

void integer_flow_step(const IntegerFlowStep& s) {
    if (s.rows < 3 || s.cols < 3) return;
    if (s.exact_reciprocals) {
        integer_step<true>(s);
    } else {
        integer_step<false>(s);
    }
}

void contour_step(const ContourStep& s) {
    if (s.exact_reciprocals) {
        contour<true>(s);
    } else {
        contour<false>(s);
    }
}

void reinitialization_step(const ReinitializationStep& s) {
    if (s.span < 2) return;
    if (s.exact_reciprocals) {
        if (s.factor_y == s.factor_x) {
            reinitialization_exact<true>(s);
        } else {
            reinitialization_exact<false>(s);
        }
    } else {
        reinitialization(s);
    }
}

}  // namespace qelto::vector::QELTO_VECTOR_PATH
