// The square region of the image in which the displacement is estimated.
#pragma once

namespace qelto {

// Rows row0..row0+size and columns col0..col0+size, both ends included. The
// cells strictly inside are the box interior; the others are its border.
struct FlowBox {
    int row0;
    int col0;
    int size;
};

// Places the box on the square of place_square (grid/placement.hpp), the
// one level_set's window covers, truncated toward zero, and checks it with
// check_flow_box. Throws std::invalid_argument naming the box
// and the image size when the radius is not finite, a corner or the size does
// not fit a 32-bit int, the size is negative, or the box leaves the image.
FlowBox place_flow_box(float radius, int center_row, int center_col, int rows, int cols);

// Throws std::invalid_argument unless 0 <= size and the box lies inside a
// rows x cols image (row0 >= 0, row0 + size <= rows - 1, same for columns).
void check_flow_box(const FlowBox& box, int rows, int cols);

}  // namespace qelto
