// The curvature flow gives the same bits in any number of bands, on every
// vector path this machine has, for awkward sizes and step counts.
#include <cmath>
#include <vector>

#include "check.hpp"
#include "filter/curvature_flow.hpp"
#include "threads/bands.hpp"

using namespace qelto;

namespace {

RealGrid awkward_image(int rows, int cols) {
    RealGrid g(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) g(i, j) = std::sin(0.37 * i * j + i) * 50.0 + (((i + 3 * j) % 7 == 0) ? 1e6 : 0.0);
    // One NaN in the middle, which the 2 x 2 shape goes without.
    if (rows > 2 && cols > 2) g(rows / 2, cols / 2) = NAN;
    return g;
}

RealGrid smoothed(VectorPath path, int rows, int cols, int steps, int bands) {
    RealGrid image = awkward_image(rows, cols);
    threads::ExactBands exact(bands);
    curvature_flow(image, rows, cols, StopCheck(), steps, KernelChoice::on(path));
    return image;
}

}  // namespace

int main() {
    // Rows, columns, steps; several shapes have fewer rows than the largest band count.
    const int shapes[][3] = {{2, 2, 3}, {3, 9, 1}, {4, 3, 2}, {7, 17, 5}, {40, 33, 60}, {64, 64, 101}};
    for (VectorPath path : all_vector_paths()) {
        if (!vector_path_supported(path)) continue;
        for (const auto& shape : shapes) {
            // The expected bits come from one band on the same path, so paths are not compared
            // with each other here.
            const RealGrid alone = smoothed(path, shape[0], shape[1], shape[2], 1);
            for (int bands : {2, 3, 5, 8}) {
                const RealGrid split = smoothed(path, shape[0], shape[1], shape[2], bands);
                // Comparing bytes lets a NaN match an identical NaN, which == would reject, and
                // tells -0.0 from 0.0.
                CHECK(check::same_bits(alone.data(), split.data(), static_cast<long>(alone.size())));
            }
        }
    }
    return check::finish("test_filter");
}
