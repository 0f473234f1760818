// The module qelto: its entry point (with the binding library's interpreter
// version check) and its functions, registered in a fixed order. The
// docstrings and parameter names come from the type stubs, through the header
// the build makes of them; the functions take positional arguments only.
#include "module/entries.hpp"
#include "module/positional.hpp"
#include "module/stub_docstrings.hpp"
#include "module/thread_cap.hpp"

PYBIND11_MODULE(qelto, m) {
    m.doc() = qelto::stubs::module_doc;
    m.attr("__version__") = QELTO_VERSION;
    qelto::def_positional(m, qelto::stubs::filtr, &qelto::filtr);
    qelto::def_positional(m, qelto::stubs::level_set, &qelto::level_set);
    qelto::def_positional(m, qelto::stubs::optf, &qelto::optf);
    qelto::def_positional(m, qelto::stubs::vizualizace_krivky_vrstevnice, &qelto::vizualizace_krivky_vrstevnice);
    qelto::def_positional(m, qelto::stubs::set_num_threads, &qelto::set_num_threads);
    qelto::def_positional(m, qelto::stubs::get_num_threads, &qelto::get_num_threads);
}
