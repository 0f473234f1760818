#include "filter/curvature_flow.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "threads/bands.hpp"
#include "vector/kernels.hpp"

namespace qelto {

namespace {

constexpr double time_step = 1.5e-8;
constexpr double mean_factor = 0.25;
// 1e-4 squared in single precision: one ulp below the float nearest 1e-8.
constexpr float regularisation = 1e-4f * 1e-4f;

inline double square(double x) { return x * x; }

struct Spacing {
    double h, q, r;
};

// h, q and r are held in single precision and widened where they are used.
Spacing spacing(int rows, int cols) {
    const float h_single =
        static_cast<float>(1.0 / std::max(static_cast<double>(rows), static_cast<double>(cols)));
    const float q_single = 4.0f * h_single;
    const float hh_single = h_single * h_single;
    const float r_single = 1.0f / hh_single;
    return {h_single, q_single, r_single};
}

// A pixel-step of the vector kernel costs about 1.2 to 3.5 ns, by path and size.
constexpr double ns_per_pixel_step = 1.5;

void on_vector_path(VectorPath path, RealGrid& image, int rows, int cols, const StopCheck& stop, int steps) {
    const vector::Kernels& kernels = vector::kernels_for(path);
    if (rows < 2 || cols < 2) return;
    const Spacing d = spacing(rows, cols);
    vector::CurvatureFlowStep s{};
    s.rows = rows;
    s.cols = cols;
    s.h = d.h;
    s.q = d.q;
    s.r = d.r;
    s.eps = regularisation;
    s.mean_factor = mean_factor;
    s.time_step = time_step;
    s.exact_reciprocals = vector::exact_reciprocal(s.h, &s.inv_h) && vector::exact_reciprocal(s.q, &s.inv_q);

    // Bands split every row, the border rows included: each band applies the
    // border rules to its own rows.
    const threads::BandWork work{0, rows, static_cast<double>(rows) * cols * ns_per_pixel_step};
    const int bands = threads::band_limit(work);
    const std::size_t scratch_per_band = 10 * (static_cast<std::size_t>(cols) + 8);
    std::vector<double> scratch(scratch_per_band * bands);
    RealGrid next(rows, cols);
    RealGrid* grids[2] = {&image, &next};
    auto band_step = [&](int band, int begin, int end, int step) {
        const RealGrid& from = *grids[step % 2];
        RealGrid& to = *grids[(step + 1) % 2];
        vector::CurvatureFlowStep b = s;
        b.in = from.data();
        b.out = to.data();
        b.row_begin = std::max(begin, 1);
        b.row_end = std::min(end, rows - 1);
        b.scratch = scratch.data() + scratch_per_band * band;
        kernels.curvature_flow_step(b);
        copy_inward_borders(from, to, rows, cols, begin, end);
    };
    threads::run_in_bands(work, bands, steps, stop, band_step);
    // Every cell of next has been written, so exchanging equals copying.
    if (steps > 0 && steps % 2 == 1) image.swap(next);
}

void reference_formulas(RealGrid& image, int rows, int cols, const StopCheck& stop, int steps) {
    // The border rules need a second row and a second column to copy from.
    if (rows < 2 || cols < 2) return;
    const Spacing d = spacing(rows, cols);
    const double h = d.h;
    const double q = d.q;
    const double r = d.r;
    const double eps = regularisation;

    RealGrid next(rows, cols);
    for (int step = 0; step < steps; ++step) {
        stop();
        for (int i = 1; i < rows - 1; ++i) {
            const double* up = image.row(i - 1);
            const double* mid = image.row(i);
            const double* down = image.row(i + 1);
            double* out = next.row(i);
            for (int j = 1; j < cols - 1; ++j) {
                const double c = mid[j];
                // Squared gradient on each half-point: tangential sum over 4h, normal difference over h.
                const double g_s = square((((mid[j + 1] + down[j + 1]) - mid[j - 1]) - down[j - 1]) / q) +
                                   square((down[j] - c) / h);
                const double g_w = square((((down[j] + down[j - 1]) - up[j - 1]) - up[j]) / q) +
                                   square((c - mid[j - 1]) / h);
                const double g_n = square((((up[j + 1] + mid[j + 1]) - up[j - 1]) - mid[j - 1]) / q) +
                                   square((c - up[j]) / h);
                const double g_e = square((((down[j] + down[j + 1]) - up[j]) - up[j + 1]) / q) +
                                   square((mid[j + 1] - c) / h);
                // Fluxes use the plain difference; the spacing enters through r.
                const double f_e = std::sqrt(1.0 / (g_e + eps)) * (mid[j + 1] - c);
                const double f_w = std::sqrt(1.0 / (g_w + eps)) * (c - mid[j - 1]);
                const double f_s = std::sqrt(1.0 / (g_s + eps)) * (down[j] - c);
                const double f_n = std::sqrt(1.0 / (g_n + eps)) * (c - up[j]);
                const double curvature = ((f_e - f_w) * r) + ((f_s - f_n) * r);
                const double magnitude =
                    (((std::sqrt(g_w) + std::sqrt(g_s)) + std::sqrt(g_n)) + std::sqrt(g_e)) * mean_factor;
                out[j] = (curvature * (magnitude * time_step)) + c;
            }
        }
        copy_inward_borders(image, next, rows, cols);
        // Every cell of next has been written, so exchanging equals copying.
        image.swap(next);
    }
}

}  // namespace

void curvature_flow(RealGrid& image, int rows, int cols, const StopCheck& stop, int steps, KernelChoice kernel) {
    if (kernel.reference) {
        reference_formulas(image, rows, cols, stop, steps);
    } else {
        on_vector_path(kernel.path, image, rows, cols, stop, steps);
    }
}

}  // namespace qelto
