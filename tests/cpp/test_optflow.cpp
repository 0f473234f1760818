// The flow solver in bands: on every vector path, any number of bands gives
// the bits of the reference formulas, on boxes whose interior is narrower
// than the bands or no multiple of them, over iteration counts that are no
// multiple of the iterations a band runs between two exchanges and that cross
// the chunk ends at which the bands are re-decided.
#include <cmath>
#include <cstdio>

#include "check.hpp"
#include "optflow/estimate_flow.hpp"
#include "threads/bands.hpp"

using namespace qelto;

namespace {

struct Flow {
    RealGrid u, v;
};

// A field of small smooth values with a ripple, different for each seed.
RealGrid field(int rows, int cols, double seed) {
    RealGrid g(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            g(i, j) = 1e-3 * (std::sin(seed + 0.37 * i + 0.91 * j) + 0.25 * std::cos(seed * 3.0 + 2.3 * i * j));
    return g;
}

Flow solved(int size, double h, int iterations, KernelChoice kernel, int bands) {
    // The box sits off the grid's corner, with cells outside it on every side.
    const int rows = size + 5, cols = size + 6;
    const FlowBox box{2, 3, size};
    Flow f{field(rows, cols, 1.0), field(rows, cols, 2.0)};
    const RealGrid m = field(rows, cols, 3.0);
    const RealGrid t = field(rows, cols, 4.0);
    threads::ExactBands exact(bands);
    estimate_flow(f.u, f.v, m, t, box, rows, cols, h, optf_flow_constants, StopCheck(), iterations, kernel);
    return f;
}

bool same(const RealGrid& a, const RealGrid& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           check::same_bits(a.data(), b.data(), static_cast<long>(a.size()));
}

void every_band_count_gives_the_reference_bits() {
    for (int size : {0, 1, 2, 3, 4, 9, 18, 37}) {
        // A spacing whose reciprocal is exact and one whose is not.
        for (double h : {1.0 / 64.0, 1.0 / (size + 7)}) {
            for (int iterations : {1, 2, 7, 101, 457}) {
                const Flow expected = solved(size, h, iterations, KernelChoice::reference_formulas(), 1);
                for (VectorPath path : all_vector_paths()) {
                    if (!vector_path_supported(path)) continue;
                    for (int bands : {1, 2, 3, 5, 8}) {
                        const Flow got = solved(size, h, iterations, KernelChoice::on(path), bands);
                        const bool equal = same(got.u, expected.u) && same(got.v, expected.v);
                        if (!equal) {
                            std::fprintf(stderr, "size %d, h %g, %d iterations, %s, %d bands\n", size, h,
                                         iterations, vector_path_name(path), bands);
                        }
                        CHECK(equal);
                    }
                }
            }
        }
    }
}

}  // namespace

int main() {
    every_band_count_gives_the_reference_bits();
    return check::finish("test_optflow");
}
