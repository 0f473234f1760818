#include "testing/testing.hpp"

namespace qelto::testing {

namespace {

// A stand-in for a long kernel, for the tests and the benchmark of the call
// frame: `steps` Jacobi passes of a four-neighbour mean over the interior,
// polling the stop check once per step as the kernels do.
void mean_steps(RealGrid& u, int steps, const StopCheck& stop) {
    const int rows = u.rows();
    const int cols = u.cols();
    RealGrid next = u;
    for (int step = 0; step < steps; ++step) {
        stop();
        for (int i = 1; i + 1 < rows; ++i) {
            const double* above = u.row(i - 1);
            const double* here = u.row(i);
            const double* below = u.row(i + 1);
            double* out = next.row(i);
            for (int j = 1; j + 1 < cols; ++j) {
                out[j] = (((above[j] + below[j]) + here[j - 1]) + here[j + 1]) * 0.25;
            }
        }
        u.swap(next);
    }
}

}  // namespace

void add_frame_stages(py::module_& m) {
    // poll=False hands the kernel a stop check that does nothing, the way calls
    // from other threads run.
    m.def("mean_steps", [](const ImageArray& image, int steps, bool poll) {
        const ImageShape shape = image_shape(image);
        RealGrid u = grid_from_array(image);
        without_gil([&](const StopCheck& stop) {
            mean_steps(u, steps, poll ? stop : StopCheck());
            return 0;
        });
        return array_from_grid(u, shape.rows, shape.cols);
    });
}

}  // namespace qelto::testing
