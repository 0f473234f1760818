// _qelto_testing: a private module for the test suite only. It exposes the
// stages and helpers that the public functions do not, on NumPy arrays.
#include "testing/testing.hpp"

PYBIND11_MODULE(_qelto_testing, m) {
    qelto::testing::add_grid_stages(m);
    qelto::testing::add_frame_stages(m);
    qelto::testing::add_flow_stages(m);
    qelto::testing::add_levelset_stages(m);
    qelto::testing::add_vector_paths(m);
}
