// The level-set stages on arrays, each with its step count where it has one,
// so that the tests can compare single steps with a model.
#include "levelset/level_set.hpp"
#include "levelset/stages.hpp"
#include "testing/testing.hpp"

namespace qelto::testing {

namespace {

// The grey image as the operation holds it: every value rounded to an int.
IntGrid grey_grid(const ImageArray& image) { return int_grid_from_array(image); }

}  // namespace

// Every stage here works on C++ grids local to its binding, filled from the arrays before the
// stage starts. Results become arrays again only after without_gil has returned, because building
// a NumPy array needs the interpreter lock.
void add_levelset_stages(py::module_& m) {
    m.def("equalize_window", [](const ImageArray& image, int top, int left, int span) {
        const ImageShape s = image_shape(image);
        IntGrid grid = grey_grid(image);
        // The stop check goes unnamed because this stage takes none. The grid is captured by
        // reference and changed in place, so the array built next holds the equalised values.
        without_gil([&](const StopCheck&) { equalize_window(grid, s.rows, s.cols, top, left, span); });
        return array_from_grid(grid, s.rows, s.cols);
    });
    m.def(
        "integer_curvature_flow",
        [](const ImageArray& image, int steps, const std::string& kernel) {
            // Resolved before the image is converted: an unknown name, or a path this CPU lacks,
            // throws std::invalid_argument at once, which pybind11 raises as ValueError.
            const KernelChoice choice = kernel_choice(kernel);
            const ImageShape s = image_shape(image);
            IntGrid grid = grey_grid(image);
            without_gil([&](const StopCheck& stop) {
                integer_curvature_flow(grid, s.rows, s.cols, stop, steps, choice);
            });
            return array_from_grid(grid, s.rows, s.cols);
        },
        py::arg("image"), py::arg("steps"), py::arg("kernel") = "auto");
    // `edge` gives the grid's starting values, so that the untouched border shows.
    m.def("edge_indicator", [](const ImageArray& image, const ImageArray& edge, double dx, double dy, float weight) {
        const ImageShape s = image_shape(image);
        const ImageShape e = image_shape(edge, "edge");
        const IntGrid grid = grey_grid(image);
        // Both input and output: a cell the stage doesn't write comes back with the value it had
        // in `edge`.
        RealGrid out = grid_from_array(edge);
        // The stage receives one shape for both grids, so they must agree in each dimension and
        // not just in size: a 4 by 5 edge with a 5 by 4 image has the same 20 cells but is
        // refused.
        if (e.rows != s.rows || e.cols != s.cols) throw std::invalid_argument("edge must have the image's shape");
        without_gil([&](const StopCheck&) { edge_indicator(grid, out, s.rows, s.cols, dx, dy, weight); });
        return array_from_grid(out, s.rows, s.cols);
    });
    m.def("circle_level_set", [](int rows, int cols, int center_row, int center_col, int circle_radius, double h) {
        // Checked before the grid is built from these numbers; zero passes.
        if (rows < 0 || cols < 0) throw std::invalid_argument("rows and cols must be >= 0");
        // The grid is a plain C++ object, so it can be created without the lock and handed out as
        // the result of without_gil.
        RealGrid phi = without_gil([&](const StopCheck&) {
            RealGrid out(rows, cols);
            circle_level_set(out, center_row, center_col, circle_radius, rows, cols, h);
            return out;
        });
        return array_from_grid(phi, rows, cols);
    });
    // Returns (phi, next) after the run.
    m.def(
        "evolve_contour",
        [](const ImageArray& phi, const ImageArray& next, const ImageArray& edge, int top, int left, int span,
           double h1, double h2, int steps, const std::string& kernel) {
            const KernelChoice choice = kernel_choice(kernel);
            const ImageShape s = image_shape(phi, "phi");
            // For `next` and `edge` the returned shape is dropped; both result arrays take their
            // shape from `phi`.
            image_shape(next, "next");
            image_shape(edge, "edge");
            RealGrid p = grid_from_array(phi);
            RealGrid n = grid_from_array(next);
            const RealGrid e = grid_from_array(edge);
            without_gil([&](const StopCheck& stop) {
                // The stage gets p and n as writable grids and e as const, which is why the first
                // two are returned and the edge isn't.
                evolve_contour(p, n, e, top, left, span, h1, h2, steps, stop, choice);
            });
            return py::make_tuple(array_from_grid(p, s.rows, s.cols), array_from_grid(n, s.rows, s.cols));
        },
        py::arg("phi"), py::arg("next"), py::arg("edge"), py::arg("top"), py::arg("left"), py::arg("span"),
        py::arg("h1"), py::arg("h2"), py::arg("steps"), py::arg("kernel") = "auto");
    m.def(
        "reinitialize_window",
        [](const ImageArray& phi, int top, int left, int span, double h1, double h2, int steps,
           const std::string& kernel) {
            const KernelChoice choice = kernel_choice(kernel);
            const ImageShape s = image_shape(phi, "phi");
            RealGrid p = grid_from_array(phi);
            without_gil([&](const StopCheck& stop) {
                // Mind the argument order: here rows and cols stand between left and span, and the
                // stop check comes before steps, whereas evolve_contour takes no rows or cols and
                // has steps first.
                reinitialize_window(p, top, left, s.rows, s.cols, span, h1, h2, stop, steps, choice);
            });
            return array_from_grid(p, s.rows, s.cols);
        },
        py::arg("phi"), py::arg("top"), py::arg("left"), py::arg("span"), py::arg("h1"), py::arg("h2"),
        py::arg("steps"), py::arg("kernel") = "auto");
    // The derived window: (top, left, span, circle_radius, h, shift).
    m.def("level_set_window", [](int rows, int cols, float radius, float inner_radius, int center_row,
                                 int center_col) {
        // The two zeros fill the edge weights, which this binding doesn't take. The call runs with
        // the lock held, without a stop check.
        const LevelSetWindow w =
            level_set_window(rows, cols, LevelSetParams{radius, inner_radius, center_row, center_col, 0.0f, 0.0f});
        return py::make_tuple(w.top, w.left, w.span, w.circle_radius, w.h, w.shift);
    });
    // The whole computation with chosen step counts (smoothing, outer, inner,
    // reinitialisation). Returns (result, outer_extent, inner_extent,
    // outer_bound, inner_bound).
    m.def("level_set_steps", [](const ImageArray& image, float radius, float inner_radius, int center_row,
                                int center_col, float outer_edge_weight, float inner_edge_weight, int smoothing,
                                int outer_evolution, int inner_evolution, int reinitialization) {
        const ImageShape s = image_shape(image);
        // Filled by position: the int and float fields must stay in the struct's order, since
        // swapping two of the same type would still compile.
        const LevelSetParams p{radius, inner_radius, center_row, center_col, outer_edge_weight, inner_edge_weight};
        // The window itself is dropped; anything this call throws leaves before the image is
        // converted and the long run begins.
        level_set_window(s.rows, s.cols, p);
        IntGrid grid = grey_grid(image);
        // Set by field name, so that four counts of the same type can't be mixed up by position.
        LevelSetSteps steps;
        steps.smoothing = smoothing;
        steps.outer_evolution = outer_evolution;
        steps.inner_evolution = inner_evolution;
        steps.reinitialization = reinitialization;
        LevelSetOutcome out = without_gil([&](const StopCheck& stop) { return level_set(grid, p, stop, steps); });
        return py::make_tuple(array_from_grid(out.phi, s.rows, s.cols), out.outer_extent, out.inner_extent,
                              out.outer_bound, out.inner_bound);
    });
}

}  // namespace qelto::testing
