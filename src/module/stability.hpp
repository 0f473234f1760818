// Divergence reports of the explicit solvers. Their constants are fixed, so a
// strong enough image makes them blow up; the caller hears about it through a
// RuntimeWarning rather than a result that looks like success.
#pragma once

#include <string>

#include "module/conversions.hpp"

namespace qelto {

// Emits a RuntimeWarning; with warnings turned into errors it raises instead.
inline void warn_runtime(const std::string& message) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) == -1) throw py::error_already_set();
}

}  // namespace qelto
