#include "module/positional.hpp"
#include "testing/testing.hpp"

namespace qelto::testing {

void add_grid_stages(py::module_& m) {
    // Round trips through the two grid types, as the operations use them; the
    // arguments are converted as the public functions convert theirs.
    def_positional(m, FunctionDoc<ImageArray>{"real_grid_round_trip", {"image"}, ""},
                   +[](const ImageArray& image) {
                       const ImageShape shape = image_shape(image);
                       return array_from_grid(grid_from_array(image), shape.rows, shape.cols);
                   });
    def_positional(m, FunctionDoc<ImageArray>{"int_grid_round_trip", {"image"}, ""},
                   +[](const ImageArray& image) {
                       const ImageShape shape = image_shape(image);
                       return array_from_grid(int_grid_from_array(image), shape.rows, shape.cols);
                   });
    // The scalar parameter types of the public functions, echoed back as they arrive.
    def_positional(m, FunctionDoc<float>{"echo_float", {"value"}, ""},
                   +[](float value) { return static_cast<double>(value); });
    def_positional(m, FunctionDoc<int>{"echo_int", {"value"}, ""}, +[](int value) { return value; });
}

}  // namespace qelto::testing
