// The module qelto: its entry point (with the binding library's interpreter
// version check) and its functions, registered in a fixed order. The functions
// take positional arguments only and carry the generated signature line as
// their documentation.
#include "module/entries.hpp"

PYBIND11_MODULE(qelto, m) {
    m.def("filtr", &qelto::filtr);
    m.def("level_set", &qelto::level_set);
    m.def("optf", &qelto::optf);
    m.def("vizualizace_krivky_vrstevnice", &qelto::vizualizace_krivky_vrstevnice);
}
