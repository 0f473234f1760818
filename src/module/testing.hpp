// Stage bindings of the private test module, one group per subsystem.
#pragma once

#include "grid/conversions.hpp"

namespace qelto::testing {

void add_grid_stages(py::module_& m);
void add_flow_stages(py::module_& m);
void add_levelset_stages(py::module_& m);

}  // namespace qelto::testing
