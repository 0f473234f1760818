// The native entries behind the module's functions, one per operation.
#pragma once

#include <tuple>

#include "module/conversions.hpp"

namespace qelto {

// Returns a smoothed copy. A finite image whose result is not finite, or leaves the input's range
// by more than that range's width, also raises a RuntimeWarning.
py::array_t<double> filtr(const ImageArray& image);
py::array_t<double> level_set(const ImageArray& image, float radius, float inner_radius, int center_row,
                              int center_col, float outer_edge_weight, float inner_edge_weight);
// Returns warped, u and v, each of the shape that the three images must share.
std::tuple<py::array_t<double>, py::array_t<double>, py::array_t<double>> optf(const ImageArray& target,
                                                                              const ImageArray& moving,
                                                                              const ImageArray& original,
                                                                              float radius, int center_row,
                                                                              int center_col);

py::array_t<double> vizualizace_krivky_vrstevnice(const ImageArray& image);

}  // namespace qelto
