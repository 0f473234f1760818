// The native entries behind the module's functions, one per operation.
#pragma once

#include "grid/conversions.hpp"

namespace qelto {

py::array_t<double> vizualizace_krivky_vrstevnice(const ImageArray& image);

}  // namespace qelto
