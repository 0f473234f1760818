// Stages of filtr and optf on arrays, with step and iteration counts chosen by
// the test.
#include <stdexcept>
#include <tuple>

#include "filter/curvature_flow.hpp"
#include "optflow/estimate_flow.hpp"
#include "optflow/flow_box.hpp"
#include "optflow/warp.hpp"
#include "testing/testing.hpp"

namespace qelto::testing {

namespace {

// The grids are later indexed with the first array's rows and columns, so one of another shape
// could be read past its end.
void require_shape(const ImageArray& image, const ImageShape& shape, const char* name) {
    const ImageShape other = image_shape(image, name);
    if (other.rows != shape.rows || other.cols != shape.cols) {
        throw std::invalid_argument(std::string(name) + " must have the shape of the first array");
    }
}

// Zero is allowed: the reference solver's loop then runs no iteration.
void require_count(int count) {
    if (count < 0) throw std::invalid_argument("the step count must not be negative");
}

}  // namespace

// The bindings that take arrays share one order: check the arguments, build grids, compute inside
// without_gil, then turn the grids back into arrays once it has returned, since creating Python
// objects needs the interpreter lock.
void add_flow_stages(py::module_& m) {
    m.def(
        "curvature_flow",
        [](const ImageArray& image, int steps, const std::string& kernel) {
            // The count and the kernel name are checked before a grid is built.
            require_count(steps);
            const KernelChoice choice = kernel_choice(kernel);
            const ImageShape shape = image_shape(image);
            RealGrid u = grid_from_array(image);
            without_gil([&](const StopCheck& stop) {
                curvature_flow(u, shape.rows, shape.cols, stop, steps, choice);
            });
            return array_from_grid(u, shape.rows, shape.cols);
        },
        py::arg("image"), py::arg("steps"), py::arg("kernel") = "auto");

    // U and V are taken as given (box border included), M and T unscaled.
    m.def(
        "estimate_flow",
        [](const ImageArray& u_in, const ImageArray& v_in, const ImageArray& m_in, const ImageArray& t_in, int row0,
           int col0, int box_size, double h, int iterations, const std::string& kernel) {
        require_count(iterations);
        const KernelChoice choice = kernel_choice(kernel);
        const ImageShape shape = image_shape(u_in, "U");
        require_shape(v_in, shape, "V");
        require_shape(m_in, shape, "M");
        require_shape(t_in, shape, "T");
        const FlowBox box{row0, col0, box_size};
        // The box comes straight from the caller's ints instead of place_flow_box, and
        // estimate_flow indexes with it unchecked, so this has to run before the solver.
        check_flow_box(box, shape.rows, shape.cols);
        RealGrid u = grid_from_array(u_in);
        RealGrid v = grid_from_array(v_in);
        const RealGrid mg = grid_from_array(m_in);
        const RealGrid tg = grid_from_array(t_in);
        without_gil([&](const StopCheck& stop) {
            // The constants are those of optf, but h and the scale of M and T are the caller's. To
            // match optf, pass h as 1 / max(rows, cols) and M and T multiplied by max(rows, cols).
            // u and v are overwritten in place.
            estimate_flow(u, v, mg, tg, box, shape.rows, shape.cols, h, optf_flow_constants, stop, iterations,
                          choice);
        });
        return std::make_tuple(array_from_grid(u, shape.rows, shape.cols), array_from_grid(v, shape.rows, shape.cols));
        },
        py::arg("u"), py::arg("v"), py::arg("m"), py::arg("t"), py::arg("row0"), py::arg("col0"),
        py::arg("box_size"), py::arg("h"), py::arg("iterations"), py::arg("kernel") = "auto");

    // U and V are in image units, not pixels: with h 0.01, a shift of two pixels is 0.02.
    m.def("warp", [](const ImageArray& original, const ImageArray& u_in, const ImageArray& v_in, double h) {
        const ImageShape shape = image_shape(original, "original");
        require_shape(u_in, shape, "U");
        require_shape(v_in, shape, "V");
        const IntGrid o = int_grid_from_array(original);
        const RealGrid u = grid_from_array(u_in);
        const RealGrid v = grid_from_array(v_in);
        // warp_backward takes no stop check, so the one offered here stays unnamed and the warp
        // runs to its end. The result grid is made inside the callback and handed out as its
        // return value.
        IntGrid warped = without_gil([&](const StopCheck&) {
            IntGrid out(shape.rows, shape.cols);
            warp_backward(o, u, v, h, shape.rows, shape.cols, out);
            return out;
        });
        return array_from_grid(warped, shape.rows, shape.cols);
    });

    // Needs only the image's dimensions, no array. The tuple is in the order of the row0, col0 and
    // box_size arguments of estimate_flow above, so a test can pass it on.
    m.def("flow_box", [](float radius, int center_row, int center_col, int rows, int cols) {
        const FlowBox box = place_flow_box(radius, center_row, center_col, rows, cols);
        return std::make_tuple(box.row0, box.col0, box.size);
    });
}

}  // namespace qelto::testing
