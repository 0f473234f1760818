#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <cstddef>
#include <utility>
#include <vector>

#include "levelset/stages.hpp"
#include "levelset/window_check.hpp"
#include "threads/bands.hpp"
#include "vector/kernels.hpp"

namespace qelto {

namespace {

constexpr double time_step = 2e-6;

// One thread's cost of a pixel-step on the vector paths (AVX-512 measured),
// for how many bands a step can feed.
constexpr double ns_per_pixel_step = 2.0;

inline double square(double x) { return x * x; }

// What a band pays to wait for its two neighbours once (the runner's
// measured overhead per step).
constexpr double exchange_ns = 1000.0;

// Steps a band runs between two exchanges with its neighbours. A block of k
// steps recomputes about k - 1 rows per step beside the band and saves k - 1
// exchanges, so k near sqrt(exchange / row) costs least; rounded down, since
// on large windows (where k is 1 or 2) one step a block measured best.
int steps_per_block(double ns_per_row) {
    return std::max(1, static_cast<int>(std::sqrt(exchange_ns / ns_per_row)));
}

// Calls visit(i, j) for every pixel of the one-pixel ring around the window.
template <class Visit>
void for_each_ring_pixel(int top, int left, int span, Visit visit) {
    for (int j = left - 1; j <= left + span + 1; ++j) {
        visit(top - 1, j);
        visit(top + span + 1, j);
    }
    for (int i = top; i <= top + span; ++i) {
        visit(i, left - 1);
        visit(i, left + span + 1);
    }
}

void check_arguments(const RealGrid& phi, const RealGrid& next, const RealGrid& edge, int top, int left,
                     int span) {
    const int rows = phi.rows();
    const int cols = phi.cols();
    detail::check_shape("evolve_contour", "next", next, rows, cols);
    detail::check_shape("evolve_contour", "edge", edge, rows, cols);
    detail::check_window("evolve_contour", rows, cols, top, left, span, 1);
    if (&phi == &next) throw std::invalid_argument("evolve_contour: phi and next must be different grids");
}

// The edge slopes and the curvature weight do not change from step to step.
struct EdgeTerms {
    std::vector<double> slope_x, slope_y, weight;
};

EdgeTerms edge_terms(const RealGrid& edge, int top, int left, int span, double h1, double h2) {
    const std::size_t side = static_cast<std::size_t>(span) + 1;
    EdgeTerms e{std::vector<double>(side * side), std::vector<double>(side * side), std::vector<double>(side * side)};
    const double two_h1 = h1 + h1;
    const double two_h2 = h2 + h2;
    for (int i = top, k = 0; i <= top + span; ++i) {
        for (int j = left; j <= left + span; ++j, ++k) {
            e.slope_x[k] = (edge(i, j + 1) - edge(i, j - 1)) / two_h1;
            e.slope_y[k] = (edge(i + 1, j) - edge(i - 1, j)) / two_h2;
            e.weight[k] = edge(i, j) * time_step;
        }
    }
    return e;
}

void on_vector_path(VectorPath path, RealGrid& phi, RealGrid& next, const RealGrid& edge, int top, int left, int span,
                    double h1, double h2, int steps, const StopCheck& stop) {
    const vector::Kernels& kernels = vector::kernels_for(path);
    check_arguments(phi, next, edge, top, left, span);
    if (steps <= 0) return;
    const EdgeTerms e = edge_terms(edge, top, left, span, h1, h2);

    // Two window-sized buffers with the fixed ring take turns as source and
    // target; the grids only receive the last step's window.
    const std::size_t stride = static_cast<std::size_t>(span) + 3;
    std::vector<double> from(stride * stride), to(stride * stride);
    for (int r = 0; r < span + 3; ++r) {
        const double* source = phi.row(top - 1 + r) + (left - 1);
        std::copy(source, source + stride, from.data() + r * stride);
        std::copy(source, source + stride, to.data() + r * stride);
    }
    vector::EvolveContourStep s{};
    s.slope_x = e.slope_x.data();
    s.slope_y = e.slope_y.data();
    s.weight = e.weight.data();
    s.span = span;
    s.h1 = h1;
    s.h2 = h2;
    s.r1 = 1.0 / h1;
    s.r2 = 1.0 / h2;
    s.k1 = 1.0 / (h1 * h1);
    s.k2 = 1.0 / (h2 * h2);
    s.eps = levelset_epsilon;
    s.time_step = time_step;
    s.exact_reciprocals = vector::exact_reciprocal(h1, &s.inv_h1) && vector::exact_reciprocal(h2, &s.inv_h2);

    // The window rows are split into bands, and a band runs a block of
    // `block` steps between two exchanges with its neighbours, since one
    // step of a band is too little work to pay for a wait: block n reads
    // shared[n % 2] and writes shared[(n + 1) % 2]. Its first step computes
    // the band's rows widened by block - 1 rows on either side (up to the
    // window's edge) into the band's own buffers, each further step one row
    // less, and the last step writes just the band's rows. Every band is at
    // least `block` rows high, so a block reads only rows of the band and its
    // two neighbours, which have finished block n - 1 (their writes are in),
    // and overwrites only rows that they alone read in block n - 1 (those
    // reads are over). The own buffers carry the fixed ring too.
    std::vector<double>* shared[2] = {&from, &to};
    const int window_rows = span + 1;
    const double step_ns = static_cast<double>(window_rows) * window_rows * ns_per_pixel_step;
    const int wanted = steps_per_block(window_rows * ns_per_pixel_step);
    threads::BandWork work{0, window_rows, wanted * step_ns};
    const int limit = threads::band_limit(work);
    const int block = std::max(1, std::min(wanted, window_rows / limit));
    work.min_rows_per_band = block;
    const int own_per_band = std::min(2, block - 1);
    std::vector<std::vector<double>> own(static_cast<std::size_t>(own_per_band * limit));
    for (std::vector<double>& buffer : own) {
        buffer.resize(stride * stride);
        // Only the ring: every other value is written before it is read.
        std::copy(from.begin(), from.begin() + stride, buffer.begin());
        std::copy(from.end() - stride, from.end(), buffer.end() - stride);
        for (std::size_t r = 1; r + 1 < stride; ++r) {
            buffer[r * stride] = from[r * stride];
            buffer[r * stride + stride - 1] = from[r * stride + stride - 1];
        }
    }
    // Whole cache lines with a line between bands, so that no two bands
    // write to one line.
    const std::size_t scratch_size = (3 * stride + 7) / 8 * 8 + 8;
    std::vector<double> scratch(scratch_size * static_cast<std::size_t>(limit));
    auto run_block = [&](int band, int row_begin, int row_end, int n) {
        const int count = std::min(block, steps - n * block);
        vector::EvolveContourStep b = s;
        b.scratch = scratch.data() + scratch_size * static_cast<std::size_t>(band);
        const double* prev = shared[n % 2]->data();
        for (int j = 1; j <= count; ++j) {
            const int widen = count - j;
            double* next = j == count ? shared[(n + 1) % 2]->data() : own[band * own_per_band + (j - 1) % 2].data();
            b.in = prev + stride + 1;
            b.out = next + stride + 1;
            b.row_begin = std::max(0, row_begin - widen);
            b.row_end = std::min(window_rows, row_end + widen);
            kernels.evolve_contour_step(b);
            prev = next;
        }
    };
    const int blocks = (steps + block - 1) / block;
    threads::run_in_bands(work, limit, blocks, stop, run_block);
    const std::vector<double>& last = *shared[blocks % 2];
    for (int r = 1; r <= span + 1; ++r) {
        const double* window_row = last.data() + r * stride + 1;
        std::copy(window_row, window_row + span + 1, phi.row(top - 1 + r) + left);
        std::copy(window_row, window_row + span + 1, next.row(top - 1 + r) + left);
    }
}

void reference_formulas(RealGrid& phi, RealGrid& next, const RealGrid& edge, int top, int left, int span, double h1,
                        double h2, int steps, const StopCheck& stop) {
    check_arguments(phi, next, edge, top, left, span);
    if (steps <= 0) return;
    const EdgeTerms e = edge_terms(edge, top, left, span, h1, h2);
    const std::vector<double>& slope_x = e.slope_x;
    const std::vector<double>& slope_y = e.slope_y;
    const std::vector<double>& weight = e.weight;
    const std::size_t side = static_cast<std::size_t>(span) + 1;
    const double r1 = 1.0 / h1;
    const double r2 = 1.0 / h2;
    const double k1 = 1.0 / (h1 * h1);
    const double k2 = 1.0 / (h2 * h2);

    // The two grids take turns as source and target. Both must show the fixed
    // ring, so next borrows phi's ring for the run and gets its own back after.
    std::vector<double> next_ring;
    next_ring.reserve(4 * side + 4);
    for_each_ring_pixel(top, left, span, [&](int i, int j) {
        next_ring.push_back(next(i, j));
        next(i, j) = phi(i, j);
    });
    auto restore_ring = [&] {
        std::size_t n = 0;
        for_each_ring_pixel(top, left, span, [&](int i, int j) { next(i, j) = next_ring[n++]; });
    };

    RealGrid* from = &phi;
    RealGrid* to = &next;
    try {
        for (int step = 0; step < steps; ++step) {
            stop();
            for (int i = top, k = 0; i <= top + span; ++i) {
                const double* up = from->row(i - 1);
                const double* here = from->row(i);
                const double* down = from->row(i + 1);
                double* out = to->row(i);
                for (int j = left; j <= left + span; ++j, ++k) {
                    const double C = here[j], N = up[j], S = down[j], W = here[j - 1], E = here[j + 1];
                    const double NW = up[j - 1], NE = up[j + 1], SW = down[j - 1], SE = down[j + 1];
                    const double gx = slope_x[k];
                    const double gy = slope_y[k];

                    // Upwind along the edge slope; a NaN slope takes the backward side.
                    const double dx = gx > 0 ? (E - C) / h1 : (C - W) / h1;
                    const double dy = gy > 0 ? (S - C) / h2 : (C - N) / h2;

                    const double q_e = square((E - C) * r1) + square((((S + SE) - N) - NE) * r2);
                    const double q_n = square((C - N) * r1) + square((((E + NE) - W) - NW) * r2);
                    const double q_w = square((C - W) * r1) + square((((S + SW) - N) - NW) * r2);
                    const double q_s = square((S - C) * r1) + square((((E + SE) - W) - SW) * r2);
                    const double grad = std::sqrt((((q_n + q_e) + q_s) + q_w) * 0.25 + levelset_epsilon);

                    const double n_s = (1.0 / std::sqrt(q_s + levelset_epsilon)) * (S - C);
                    const double n_n = (1.0 / std::sqrt(q_n + levelset_epsilon)) * (C - N);
                    const double n_e = (1.0 / std::sqrt(q_e + levelset_epsilon)) * (E - C);
                    const double n_w = (1.0 / std::sqrt(q_w + levelset_epsilon)) * (C - W);
                    const double kappa = (n_s - n_n) * k2 + (n_e - n_w) * k1;

                    const double m = grad * weight[k];
                    out[j] = kappa * (m + m) + (((dy * gy) + (dx * gx)) * time_step + C);
                }
            }
            std::swap(from, to);
        }
    } catch (...) {
        restore_ring();
        throw;
    }

    // `from` holds the last step; give the other grid the same window.
    RealGrid& last = *from;
    RealGrid& other = from == &phi ? next : phi;
    for (int i = top; i <= top + span; ++i) {
        std::copy(last.row(i) + left, last.row(i) + left + span + 1, other.row(i) + left);
    }
    restore_ring();
}

}  // namespace

void evolve_contour(RealGrid& phi, RealGrid& next, const RealGrid& edge, int top, int left, int span, double h1,
                    double h2, int steps, const StopCheck& stop, KernelChoice kernel) {
    if (kernel.reference) {
        reference_formulas(phi, next, edge, top, left, span, h1, h2, steps, stop);
    } else {
        on_vector_path(kernel.path, phi, next, edge, top, left, span, h1, h2, steps, stop);
    }
}

}  // namespace qelto
