#pragma once

#include "grid/grid.hpp"

namespace qelto {

// 255 where a pixel's value has the opposite sign of the pixel above it or of
// the pixel to its left (a strictly negative product), 0 elsewhere; the first
// row and column are always 0. mask must have the shape of phi.
void contour_mask(const RealGrid& phi, RealGrid& mask);

}  // namespace qelto
