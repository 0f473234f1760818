#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "levelset/stages.hpp"
#include "levelset/window_check.hpp"
#include "vector/kernels.hpp"

namespace qelto {

namespace {

// 5e-7f widened.
constexpr double time_step = static_cast<double>(5e-7f);

// A window-sized scratch grid with a one-pixel ring of 0.0 around it, so that
// the corner rules of a window with span 0 read 0.0 where they point outside.
class WindowBuffer {
public:
    explicit WindowBuffer(int span)
        : stride_(static_cast<std::size_t>(span) + 3), values_(stride_ * stride_, 0.0) {}
    // Window-relative row r (-1 .. span + 1); column index c is relative too.
    double* row(int r) { return values_.data() + static_cast<std::size_t>(r + 1) * stride_ + 1; }
    void swap(WindowBuffer& other) noexcept { values_.swap(other.values_); }
    std::size_t stride() const { return stride_; }

private:
    std::size_t stride_;
    std::vector<double> values_;
};

// Border: each pixel copies an inward neighbour from before this step.
void copy_border(WindowBuffer& prev, WindowBuffer& next, int span) {
    for (int c = 1; c <= span - 1; ++c) {
        next.row(0)[c] = prev.row(1)[c];
        next.row(span)[c] = prev.row(span - 1)[c];
    }
    for (int r = 1; r <= span - 1; ++r) {
        next.row(r)[0] = prev.row(r)[1];
        next.row(r)[span] = prev.row(r)[span - 1];
    }
    // In this order: with span 0 all four are one pixel and the last wins.
    next.row(0)[0] = prev.row(0)[1];
    next.row(0)[span] = prev.row(0)[span - 1];
    next.row(span)[0] = prev.row(span - 1)[1];
    next.row(span)[span] = prev.row(span - 1)[span - 1];
}

void on_vector_path(VectorPath path, RealGrid& phi, int top, int left, int rows, int cols, int span, double h1,
                    double h2, const StopCheck& stop, int steps) {
    const vector::Kernels& kernels = vector::kernels_for(path);
    detail::check_shape("reinitialize_window", "phi", phi, rows, cols);
    detail::check_window("reinitialize_window", rows, cols, top, left, span, 0);

    WindowBuffer prev(span), next(span);
    for (int r = 0; r <= span; ++r) std::copy(phi.row(top + r) + left, phi.row(top + r) + left + span + 1, prev.row(r));
    // The sign and the speed come from the starting values and do not
    // change. The sign is kept as the factor the differences are multiplied
    // by: +-1.0, or +-1 / h where that reciprocal is exact.
    const std::size_t inner = span >= 2 ? static_cast<std::size_t>(span) - 1 : 0;
    vector::ReinitializeWindowStep s{};
    double inv_h1 = 1.0, inv_h2 = 1.0;
    s.exact_reciprocals = vector::exact_reciprocal(h1, &inv_h1) && vector::exact_reciprocal(h2, &inv_h2);
    if (!s.exact_reciprocals) inv_h1 = inv_h2 = 1.0;
    std::vector<double> speed(inner * inner), factor_x(inner * inner), factor_y;
    if (inv_h2 != inv_h1) factor_y.resize(inner * inner);
    for (int r = 1, k = 0; r <= span - 1; ++r) {
        const double* start = phi.row(top + r) + left;
        for (int c = 1; c <= span - 1; ++c, ++k) {
            const double phi0 = start[c];
            const double s0 = phi0 / std::sqrt(phi0 * phi0 + levelset_epsilon);
            const double sign = s0 > 0 ? 1.0 : -1.0;
            factor_x[k] = sign * inv_h1;
            if (!factor_y.empty()) factor_y[k] = sign * inv_h2;
            speed[k] = s0 * time_step;
        }
    }
    s.factor_x = factor_x.data();
    s.factor_y = factor_y.empty() ? s.factor_x : factor_y.data();
    s.speed = speed.data();
    s.span = span;
    s.stride = static_cast<int>(prev.stride());
    s.h1 = h1;
    s.h2 = h2;
    std::vector<double> scratch(3 * prev.stride());
    s.scratch = scratch.data();

    for (int step = 0; step < steps; ++step) {
        stop();
        s.in = prev.row(0);
        s.out = next.row(0);
        kernels.reinitialize_window_step(s);
        copy_border(prev, next, span);
        prev.swap(next);
    }
    for (int r = 0; r <= span; ++r) std::copy(prev.row(r), prev.row(r) + span + 1, phi.row(top + r) + left);
}

void reference_formulas(RealGrid& phi, int top, int left, int rows, int cols, int span, double h1, double h2,
                        const StopCheck& stop, int steps) {
    detail::check_shape("reinitialize_window", "phi", phi, rows, cols);
    detail::check_window("reinitialize_window", rows, cols, top, left, span, 0);

    // Only the window is ever used, so the two scratch grids hold only the
    // window (plus the zero ring). They are swapped after each step instead of
    // copied: every window pixel of `next` is written by every step.
    WindowBuffer prev(span), next(span);
    for (int r = 0; r <= span; ++r) std::copy(phi.row(top + r) + left, phi.row(top + r) + left + span + 1, prev.row(r));

    // The sign comes from the starting values and does not change; nor does
    // s x time step.
    const std::size_t inner = span >= 2 ? static_cast<std::size_t>(span) - 1 : 0;
    std::vector<double> speed(inner * inner);
    std::vector<std::uint8_t> positive(inner * inner);
    for (int r = 1, k = 0; r <= span - 1; ++r) {
        const double* start = phi.row(top + r) + left;
        for (int c = 1; c <= span - 1; ++c, ++k) {
            const double phi0 = start[c];
            const double s = phi0 / std::sqrt(phi0 * phi0 + levelset_epsilon);
            positive[k] = s > 0;
            speed[k] = s * time_step;
        }
    }

    for (int step = 0; step < steps; ++step) {
        stop();
        for (int r = 1, k = 0; r <= span - 1; ++r) {
            const double* up = prev.row(r - 1);
            const double* here = prev.row(r);
            const double* down = prev.row(r + 1);
            double* out = next.row(r);
            for (int c = 1; c <= span - 1; ++c, ++k) {
                const double C = here[c];
                const double backward_x = (C - here[c - 1]) / h1;
                const double forward_x = (here[c + 1] - C) / h1;
                const double backward_y = (C - up[c]) / h2;
                const double forward_y = (down[c] - C) / h2;
                double a, b, cc, d;
                if (positive[k]) {
                    a = std::max(0.0, backward_x);
                    b = std::min(0.0, forward_x);
                    cc = std::max(0.0, backward_y);
                    d = std::min(0.0, forward_y);
                } else {
                    a = std::max(0.0, forward_x);
                    b = std::min(0.0, backward_x);
                    cc = std::max(0.0, forward_y);
                    d = std::min(0.0, backward_y);
                }
                const double gx = -b > a ? b : a;
                const double gy = -d > cc ? d : cc;
                const double g = std::sqrt(gy * gy + gx * gx);
                out[c] = (1.0 - g) * speed[k] + C;
            }
        }
        copy_border(prev, next, span);
        prev.swap(next);
    }

    // After the last swap, prev holds the last step.
    for (int r = 0; r <= span; ++r) std::copy(prev.row(r), prev.row(r) + span + 1, phi.row(top + r) + left);
}

}  // namespace

void reinitialize_window(RealGrid& phi, int top, int left, int rows, int cols, int span, double h1, double h2,
                         const StopCheck& stop, int steps, KernelChoice kernel) {
    if (kernel.reference) {
        reference_formulas(phi, top, left, rows, cols, span, h1, h2, stop, steps);
    } else {
        on_vector_path(kernel.path, phi, top, left, rows, cols, span, h1, h2, stop, steps);
    }
}

}  // namespace qelto
