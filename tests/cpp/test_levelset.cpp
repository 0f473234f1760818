// The three iterative level-set stages split into bands: on every supported
// vector path, each band count gives the reference formulas' bits, on sizes
// where bands are one row high, thinner than a block of reinitialisation
// steps would like, or absent, and with step counts that are no multiple of
// a block. Inputs are finite, so every bit (NaN payloads included) is pinned.
#include <cmath>
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "levelset/stages.hpp"
#include "threads/bands.hpp"

using namespace qelto;

namespace {

const int band_counts[] = {1, 2, 3, 5, 8};

// Deterministic values in [0, 1).
struct Noise {
    std::uint64_t state;
    double next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    }
};

RealGrid noisy(int rows, int cols, double scale, Noise& noise) {
    RealGrid g(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) g(i, j) = (noise.next() - 0.5) * scale;
    return g;
}

template <class T>
bool same(const Grid<T>& a, const Grid<T>& b) {
    return a.size() == b.size() && check::same_bits(a.data(), b.data(), static_cast<long>(a.size()));
}

// The supported vector paths, then the reference formulas.
std::vector<KernelChoice> vector_choices() {
    std::vector<KernelChoice> choices;
    for (VectorPath path : all_vector_paths())
        if (vector_path_supported(path)) choices.push_back(KernelChoice::on(path));
    return choices;
}

// Calls run(choice) on the reference and on every path in every band count
// and checks each result against the reference's.
template <class Run>
void same_as_reference_in_every_band_count(Run run) {
    const auto expected = run(KernelChoice::reference_formulas());
    for (KernelChoice choice : vector_choices()) {
        for (int bands : band_counts) {
            threads::ExactBands exact(bands);
            CHECK(same(run(choice), expected));
        }
    }
}

void integer_curvature_flow_in_bands() {
    Noise noise{1};
    const int shapes[][2] = {{3, 3}, {4, 19}, {7, 5}, {12, 33}, {41, 26}};
    for (const auto& shape : shapes) {
        const int rows = shape[0], cols = shape[1];
        IntGrid image(rows, cols);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) image(i, j) = static_cast<std::int32_t>(noise.next() * 255.0);
        for (int steps : {1, 4, 30}) {
            same_as_reference_in_every_band_count([&](KernelChoice choice) {
                IntGrid g = image;
                integer_curvature_flow(g, rows, cols, StopCheck(), steps, choice);
                return g;
            });
        }
    }
}

// The grids of one contour run side by side, so that one comparison covers both.
RealGrid side_by_side(const RealGrid& a, const RealGrid& b) {
    RealGrid both(a.rows(), 2 * a.cols());
    for (int i = 0; i < a.rows(); ++i) {
        std::copy(a.row(i), a.row(i) + a.cols(), both.row(i));
        std::copy(b.row(i), b.row(i) + b.cols(), both.row(i) + a.cols());
    }
    return both;
}

void evolve_contour_in_bands() {
    Noise noise{2};
    const double spacings[][2] = {{1.0 / 64, 1.0 / 64}, {1.0 / 45, 1.0 / 45}, {1.0 / 45, 1.0 / 32}};
    for (int span : {0, 1, 4, 17, 40}) {
        const int rows = span + 5, cols = span + 6;
        const RealGrid phi = noisy(rows, cols, 0.1, noise);
        const RealGrid next = noisy(rows, cols, 1.0, noise);
        RealGrid edge = noisy(rows, cols, 1.0, noise);
        for (const auto& h : spacings) {
            // Counts below, between and past whole blocks of steps (a band
            // runs up to 5 steps between two exchanges here), and one that
            // crosses a re-decision of the bands.
            for (int steps : {1, 2, 5, 8, 37, 130, 331}) {
                same_as_reference_in_every_band_count([&](KernelChoice choice) {
                    RealGrid p = phi, n = next;
                    evolve_contour(p, n, edge, 2, 3, span, h[0], h[1], steps, StopCheck(), choice);
                    return side_by_side(p, n);
                });
            }
        }
    }
}

void reinitialize_window_in_bands() {
    Noise noise{3};
    const double spacings[][2] = {{1.0 / 64, 1.0 / 64}, {1.0 / 45, 1.0 / 45}, {1.0 / 45, 1.0 / 32}};
    // Spans from no interior to bands of 5 or more rows, where a band runs
    // several steps between two exchanges.
    for (int span : {0, 1, 2, 5, 17, 40, 70}) {
        const int rows = span + 3, cols = span + 4;
        const RealGrid phi = noisy(rows, cols, 0.1, noise);
        for (const auto& h : spacings) {
            for (int steps : {1, 2, 7, 13, 211}) {
                same_as_reference_in_every_band_count([&](KernelChoice choice) {
                    RealGrid p = phi;
                    reinitialize_window(p, 1, 2, rows, cols, span, h[0], h[1], StopCheck(), steps, choice);
                    return p;
                });
            }
        }
    }
}

}  // namespace

int main() {
    integer_curvature_flow_in_bands();
    evolve_contour_in_bands();
    reinitialize_window_in_bands();
    return check::finish("test_levelset");
}
