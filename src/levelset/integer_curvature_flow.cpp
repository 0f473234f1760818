/*
 * Advances an integer image by explicit time steps: each interior pixel gets a new value from its
 * 3 x 3 neighbourhood, the border is filled from the pre-step state, and the result is cut back to
 * integers. The public function picks one of two routes. The reference route runs plain loops into
 * a real-valued scratch grid and truncates back into the image after each step. The vector route
 * hands bands of rows to a kernel and alternates between the image and a second integer grid, so
 * no step reads what it writes.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "levelset/stages.hpp"
#include "levelset/window_check.hpp"
#include "threads/bands.hpp"
#include "vector/kernels.hpp"

namespace qelto {

namespace {

// One face term in single precision: (d / f)^2 + (t / q)^2. The integer
// difference and four-term sum arrive exact (64-bit) and are rounded to float
// here, once each.
inline float face_term(std::int64_t difference, std::int64_t tangential, float f, float q) {
    const float a = static_cast<float>(difference) / f;
    const float b = static_cast<float>(tangential) / q;
    return a * a + b * b;
}

constexpr double time_step = 1e-10;

// Both routes call this first: with 3 rows and 3 columns the interior 1 .. rows - 2 still holds
// one pixel, so neither the loops nor the bands start from an empty range.
void check_image(const IntGrid& image, int rows, int cols) {
    detail::check_shape("integer_curvature_flow", "image", image, rows, cols);
    if (rows < 3 || cols < 3) {
        throw std::invalid_argument("integer_curvature_flow: the image is " + std::to_string(rows) + " x " +
                                    std::to_string(cols) + "; it needs at least 3 rows and 3 columns");
    }
}

// One thread's cost of a pixel-step on the vector paths (AVX-512 measured),
// for how many bands a step can feed.
constexpr double ns_per_pixel_step = 1.5;

float spacing(int rows, int cols) { return static_cast<float>(1.0 / static_cast<double>(std::max(rows, cols))); }

void on_vector_path(VectorPath path, IntGrid& image, int rows, int cols, const StopCheck& stop, int steps) {
    const vector::Kernels& kernels = vector::kernels_for(path);
    check_image(image, rows, cols);
    vector::IntegerCurvatureFlowStep s{};
    s.rows = rows;
    s.cols = cols;
    s.f = spacing(rows, cols);
    s.q = 4.0f * s.f;
    // Divided in float and only then widened, exactly as reference_formulas does; dividing in
    // double could change the last bits. A longer side of 512 gives f = 1/512 and r = 262144.
    s.r = static_cast<double>(1.0f / (s.f * s.f));
    s.eps = levelset_epsilon;
    s.time_step = time_step;
    double inv_f = 0.0, inv_q = 0.0;
    // Multiplying may replace dividing only where both reciprocals are exact in float too, as for
    // a longer side of 512 (inv_f 512, inv_q 128). If the first test fails, the second never runs
    // and inv_q stays 0.0, so the inverses count only when this flag is set.
    s.exact_reciprocals = vector::exact_reciprocal(s.f, &inv_f) && vector::exact_reciprocal(s.q, &inv_q) &&
                          static_cast<float>(inv_f) == inv_f && static_cast<float>(inv_q) == inv_q;
    s.inv_f = static_cast<float>(inv_f);
    s.inv_q = static_cast<float>(inv_q);

    // Step s reads grids[s % 2] and writes the other; each band updates its
    // rows and the border pixels of those rows (the first band also the top
    // row, the last band the bottom row).
    IntGrid next(rows, cols);
    IntGrid* grids[2] = {&image, &next};
    const threads::BandWork work{1, rows - 1,
                                 static_cast<double>(rows - 2) * static_cast<double>(cols - 2) * ns_per_pixel_step};
    const int limit = threads::band_limit(work);
    const std::size_t scratch_size = 14 * static_cast<std::size_t>(cols) + 88;
    std::vector<double> scratch(scratch_size * static_cast<std::size_t>(limit));
    auto step = [&](int band, int row_begin, int row_end, int step_index) {
        const IntGrid& from = *grids[step_index % 2];
        IntGrid& to = *grids[(step_index + 1) % 2];
        // Each band fills in its own copy, because s is shared by the threads.
        vector::IntegerCurvatureFlowStep b = s;
        b.in = from.data();
        b.out = to.data();
        b.row_begin = row_begin;
        b.row_end = row_end;
        b.scratch = scratch.data() + scratch_size * static_cast<std::size_t>(band);
        kernels.integer_curvature_flow_step(b);
        // The source is the pre-step grid, which no band writes during the step, so borders don't
        // depend on a neighbour's progress. With 10 rows, bands [1, 5) and [5, 9) cover border
        // rows 0..4 and 5..9.
        copy_inward_borders(from, to, rows, cols, row_begin == 1 ? 0 : row_begin,
                            row_end == rows - 1 ? rows : row_end);
    };
    threads::run_in_bands(work, limit, steps, stop, step);
    // After an odd count the last step wrote next: three steps go image, next, image, next.
    if (steps > 0 && steps % 2 == 1) image.swap(next);
}

void reference_formulas(IntGrid& image, int rows, int cols, const StopCheck& stop, int steps) {
    check_image(image, rows, cols);
    const float f = spacing(rows, cols);
    const float q = 4.0f * f;
    const double r = static_cast<double>(1.0f / (f * f));

    RealGrid next(rows, cols);
    for (int step = 0; step < steps; ++step) {
        stop();
        for (int i = 1; i <= rows - 2; ++i) {
            const std::int32_t* up = image.row(i - 1);
            const std::int32_t* here = image.row(i);
            const std::int32_t* down = image.row(i + 1);
            double* out = next.row(i);
            for (int j = 1; j <= cols - 2; ++j) {
                // Widened before any arithmetic, since two pixels of 2000000000 already overflow a
                // 32-bit sum.
                const std::int64_t C = here[j], N = up[j], S = down[j], W = here[j - 1], E = here[j + 1];
                const std::int64_t NW = up[j - 1], NE = up[j + 1], SW = down[j - 1], SE = down[j + 1];

                const double a_s = face_term(S - C, E + SE - W - SW, f, q);
                const double a_w = face_term(C - W, S + SW - N - NW, f, q);
                const double a_n = face_term(C - N, E + NE - W - NW, f, q);
                const double a_e = face_term(E - C, S + SE - N - NE, f, q);

                // For a flat face both a_e and E - C are 0; epsilon keeps the root finite, so the
                // product is 0 and not NaN. The differences stay undivided here, and r supplies
                // both divisions by f.
                const double t_e = std::sqrt(1.0 / (a_e + levelset_epsilon)) * static_cast<double>(E - C);
                const double t_w = std::sqrt(1.0 / (a_w + levelset_epsilon)) * static_cast<double>(C - W);
                const double t_s = std::sqrt(1.0 / (a_s + levelset_epsilon)) * static_cast<double>(S - C);
                const double t_n = std::sqrt(1.0 / (a_n + levelset_epsilon)) * static_cast<double>(C - N);

                const double k = (t_e - t_w) * r + (t_s - t_n) * r;
                const double g = ((std::sqrt(a_w) + std::sqrt(a_s)) + std::sqrt(a_n)) + std::sqrt(a_e);
                // g * 0.25 is the mean gradient magnitude of the four faces. Where the
                // neighbourhood is flat, k is 0 and the pixel keeps its value.
                out[j] = k * ((g * 0.25) * time_step) + static_cast<double>(C);
            }
        }
        copy_inward_borders(image, next, rows, cols);
        for (int i = 0; i < rows; ++i) {
            const double* from = next.row(i);
            std::int32_t* to = image.row(i);
            // Truncation favours falling values: 100 - 0.3 becomes 99, while 100 + 0.9 stays 100.
            // It waits until next is complete because the step and the border copy still read the
            // old image.
            for (int j = 0; j < cols; ++j) to[j] = truncate_to_int(from[j]);
        }
    }
}

}  // namespace

void integer_curvature_flow(IntGrid& image, int rows, int cols, const StopCheck& stop, int steps,
                            KernelChoice kernel) {
    if (kernel.reference) {
        reference_formulas(image, rows, cols, stop, steps);
    } else {
        on_vector_path(kernel.path, image, rows, cols, stop, steps);
    }
}

}  // namespace qelto
