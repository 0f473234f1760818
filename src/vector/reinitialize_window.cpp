// Row loops of the upwind reinitialisation. Each pixel is one lane, with the
// reference kernel's operations in its order. With a general spacing,
// (f[j+1] - f[j]) / h is the forward difference of pixel j and the backward
// one of pixel j+1 (likewise down a column), so it is computed once. Where
// the spacings are powers of two nothing is shared: a difference is then a
// subtraction and a multiplication, cheaper than a trip through scratch.
#include <cmath>

#include "vector/kernels.hpp"
#include "vector/path_namespace.hpp"

namespace qelto::vector::QELTO_VECTOR_PATH {

namespace {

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
void reinitialization_exact(const ReinitializeWindowStep& s) {
    const int span = s.span;
    const int stride = s.stride;
    const int inner = span - 1;
    for (int r = s.row_begin; r < s.row_end; ++r) {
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
void reinitialization(const ReinitializeWindowStep& s) {
    const int span = s.span;
    const int stride = s.stride;
    const int inner = span - 1;
    const double h1 = s.h1, h2 = s.h2;
    double* QELTO_RESTRICT dx = s.scratch;  // index c: (f[c] - f[c-1]) / h1
    double* dy_north = s.scratch + stride;
    double* dy_south = s.scratch + 2 * stride;
    {
        // The first row's north differences, computed afresh in every band.
        const double* QELTO_RESTRICT first = s.in + static_cast<long>(s.row_begin) * stride;
        const double* QELTO_RESTRICT above = first - stride;
        QELTO_INDEPENDENT_ITERATIONS
        for (int c = 1; c < span; ++c) dy_north[c] = (first[c] - above[c]) / h2;
    }
    for (int r = s.row_begin; r < s.row_end; ++r) {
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

void reinitialize_window_step(const ReinitializeWindowStep& s) {
    if (s.span < 2 || s.row_begin >= s.row_end) return;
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
