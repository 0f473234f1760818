// Backward nearest-pixel warp of an image along a displacement field.
#pragma once

#include "grid/grid.hpp"

namespace qelto {

// warped(i, j) = original(i - R(v(i, j) / h), j - R(u(i, j) / h)), with R
// rounding halves away from zero; 0 where that source cell is outside the
// image or not a finite position. All grids are rows x cols.
void warp_backward(const IntGrid& original, const RealGrid& u, const RealGrid& v, double h, int rows, int cols,
                   IntGrid& warped);

}  // namespace qelto
