#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "levelset/stages.hpp"
#include "levelset/window_check.hpp"
#include "threads/bands.hpp"
#include "vector/kernels.hpp"

namespace qelto {

namespace {

// 5e-7f widened.
constexpr double time_step = static_cast<double>(5e-7f);

// One thread's cost of a pixel-step on the vector paths (AVX-512 measured),
// for how many bands a step can feed.
constexpr double ns_per_pixel_step = 0.6;

// The most steps a band runs between two exchanges with its neighbours.
constexpr int most_steps_per_block = 8;

// A window-sized scratch grid with a one-pixel ring of 0.0 around it, so that
// the corner rules of a window with span 0 read 0.0 where they point outside.
// Its memory costs nothing until written (a band's own buffers touch only the
// band's rows).
class WindowBuffer {
public:
    explicit WindowBuffer(int span) : values_(span + 3, span + 3) {}
    // Window-relative row r (-1 .. span + 1); column index c is relative too.
    double* row(int r) { return values_.row(r + 1) + 1; }
    void swap(WindowBuffer& other) noexcept { values_.swap(other.values_); }
    int stride() const { return values_.cols(); }

private:
    RealGrid values_;
};

// Border: each pixel of the window rows [row_begin, row_end) on the window's
// edge copies an inward neighbour from before this step.
void copy_border(WindowBuffer& prev, WindowBuffer& next, int span, int row_begin, int row_end) {
    const bool first = row_begin == 0, last = row_end == span + 1;
    for (int c = 1; c <= span - 1; ++c) {
        if (first) next.row(0)[c] = prev.row(1)[c];
        if (last) next.row(span)[c] = prev.row(span - 1)[c];
    }
    for (int r = std::max(1, row_begin); r < std::min(span, row_end); ++r) {
        next.row(r)[0] = prev.row(r)[1];
        next.row(r)[span] = prev.row(r)[span - 1];
    }
    // In this order: with span 0 all four are one pixel and the last wins.
    if (first) {
        next.row(0)[0] = prev.row(0)[1];
        next.row(0)[span] = prev.row(0)[span - 1];
    }
    if (last) {
        next.row(span)[0] = prev.row(span - 1)[1];
        next.row(span)[span] = prev.row(span - 1)[span - 1];
    }
}

void on_vector_path(VectorPath path, RealGrid& phi, int top, int left, int rows, int cols, int span, double h1,
                    double h2, const StopCheck& stop, int steps) {
    const vector::Kernels& kernels = vector::kernels_for(path);
    detail::check_shape("reinitialize_window", "phi", phi, rows, cols);
    detail::check_window("reinitialize_window", rows, cols, top, left, span, 0);

    WindowBuffer shared[2] = {WindowBuffer(span), WindowBuffer(span)};
    for (int r = 0; r <= span; ++r) {
        std::copy(phi.row(top + r) + left, phi.row(top + r) + left + span + 1, shared[0].row(r));
    }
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
    s.stride = shared[0].stride();
    s.h1 = h1;
    s.h2 = h2;

    // The window rows are split into bands, and a band runs a block of up to
    // `block` steps between two exchanges with its neighbours, so that it
    // waits for them once a block rather than once a step. A block's first
    // step reads the shared state and computes the band's rows widened by
    // block - 1 rows on either side into the band's own buffer, each further
    // step one row less on either side, and the last step writes the band's
    // rows into the other shared buffer: block n reads shared[n % 2] and
    // writes shared[(n + 1) % 2]. Every band is at least `block` rows high,
    // so a block reads only rows of the band and its two neighbours, which
    // have finished block n - 1 when it starts (their writes are in), and it
    // overwrites only rows that they alone read in block n - 1 (those reads
    // are over).
    const int window_rows = span + 1;
    const double step_ns = static_cast<double>(window_rows) * static_cast<double>(window_rows) * ns_per_pixel_step;
    threads::BandWork work{0, window_rows, most_steps_per_block * step_ns};
    const int limit = threads::band_limit(work);
    const int block = std::max(1, std::min(most_steps_per_block, window_rows / limit));
    work.min_rows_per_band = block;
    const int own_per_band = std::min(2, block - 1);
    std::vector<WindowBuffer> own;
    own.reserve(static_cast<std::size_t>(own_per_band * limit));
    for (int i = 0; i < own_per_band * limit; ++i) own.emplace_back(span);
    // Whole cache lines with a line between bands, so that no two bands
    // write to one line.
    const std::size_t scratch_size = (3 * static_cast<std::size_t>(s.stride) + 7) / 8 * 8 + 8;
    std::vector<double> scratch(scratch_size * static_cast<std::size_t>(limit));

    // One step on the window rows [row_begin, row_end).
    auto step_rows = [&](WindowBuffer& prev, WindowBuffer& next, int row_begin, int row_end, int band) {
        vector::ReinitializeWindowStep b = s;
        b.in = prev.row(0);
        b.out = next.row(0);
        b.row_begin = std::max(1, row_begin);
        b.row_end = std::min(span, row_end);
        b.scratch = scratch.data() + scratch_size * static_cast<std::size_t>(band);
        kernels.reinitialize_window_step(b);
        copy_border(prev, next, span, row_begin, row_end);
    };
    auto run_block = [&](int band, int row_begin, int row_end, int n) {
        const int count = std::min(block, steps - n * block);
        WindowBuffer* prev = &shared[n % 2];
        for (int j = 1; j <= count; ++j) {
            const int widen = count - j;
            WindowBuffer* next = j == count ? &shared[(n + 1) % 2] : &own[band * own_per_band + (j - 1) % 2];
            step_rows(*prev, *next, std::max(0, row_begin - widen), std::min(window_rows, row_end + widen), band);
            prev = next;
        }
    };
    const int blocks = steps > 0 ? (steps + block - 1) / block : 0;
    threads::run_in_bands(work, limit, blocks, stop, run_block);
    WindowBuffer& last = shared[blocks % 2];
    for (int r = 0; r <= span; ++r) std::copy(last.row(r), last.row(r) + span + 1, phi.row(top + r) + left);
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
        copy_border(prev, next, span, 0, span + 1);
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
