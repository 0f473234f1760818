// _qelto_testing: a private module for the test suite only. It exposes the
// stages and helpers that the public functions do not, on NumPy arrays.
#include "module/entries.hpp"
#include "module/thread_cap.hpp"
#include "testing/testing.hpp"

PYBIND11_MODULE(_qelto_testing, m) {
    qelto::testing::add_grid_stages(m);
    qelto::testing::add_frame_stages(m);
    qelto::testing::add_flow_stages(m);
    qelto::testing::add_levelset_stages(m);
    qelto::testing::add_vector_paths(m);
    // This module holds its own copy of the kernels and the band runner, so
    // set_exact_bands reaches only calls made through it: here are the public
    // entries again, for the tests that force their band count.
    pybind11::module_ entries = m.def_submodule("public", "the public functions, run by this module's band runner");
    entries.def("filtr", &qelto::filtr);
    entries.def("level_set", &qelto::level_set);
    entries.def("optf", &qelto::optf);
    entries.def("vizualizace_krivky_vrstevnice", &qelto::vizualizace_krivky_vrstevnice);
    entries.def("set_num_threads", &qelto::set_num_threads);
}
