// Stage bindings of the private test module, one group per subsystem. Each
// binding converts and checks its arguments with the interpreter lock held
// and runs its stage through without_gil, handing the stage its stop check,
// as the public operations do.
#pragma once

#include <string>

#include "module/conversions.hpp"
#include "vector/paths.hpp"

namespace qelto::testing {

void add_grid_stages(py::module_& m);
void add_frame_stages(py::module_& m);
void add_flow_stages(py::module_& m);
void add_levelset_stages(py::module_& m);
void add_vector_paths(py::module_& m);

// A kernel implementation named by the tests: "reference" (the scalar
// formulas), "baseline", "avx2", "avx512", or "auto" (what the public
// operations use).
KernelChoice kernel_choice(const std::string& name);

}  // namespace qelto::testing
