#include "module/testing.hpp"

namespace qelto::testing {

void add_grid_stages(py::module_& m) {
    // Round trips through the two grid types, as the operations use them.
    m.def("real_grid_round_trip", [](const ImageArray& image) {
        const ImageShape shape = image_shape(image);
        return array_from_grid(grid_from_array(image), shape.rows, shape.cols);
    });
    m.def("int_grid_round_trip", [](const ImageArray& image) {
        const ImageShape shape = image_shape(image);
        return array_from_grid(int_grid_from_array(image), shape.rows, shape.cols);
    });
    // The scalar parameter types of the public functions, echoed back as they arrive.
    m.def("echo_float", [](float value) { return static_cast<double>(value); });
    m.def("echo_int", [](int value) { return value; });
}

}  // namespace qelto::testing
