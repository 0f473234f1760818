/*
 * Turns Python arguments into C++ values and words the TypeError when that fails. The three
 * converters try the conversion first and look at the value's type only after a failure, so
 * accepted arguments build no message. Their texts come from refusal, which takes the function,
 * position and parameter name from a Place. Keywords or a wrong argument count go to refuse_call
 * instead, which ends its message with the signature from call_line.
 */
#include "module/positional.hpp"

namespace qelto::positional {

namespace {

// A type's name as Python code spells it: "int", "numpy.float64", "fractions.Fraction".
std::string type_name(py::handle value) {
    const py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    try {
        const std::string module = py::str(type.attr("__module__"));
        const std::string name = py::str(type.attr("__qualname__"));
        return module == "builtins" ? name : module + "." + name;
    } catch (const py::error_already_set&) {
        // Reading those attributes can raise in Python; falling back to the C-level name keeps
        // that error from replacing the refusal.
        return Py_TYPE(value.ptr())->tp_name;
    }
}

std::string refusal(const Place& place, const char* expected, py::handle value, const char* detail = "") {
    return std::string(place.function) + "(): argument " + std::to_string(place.position) + " (" + place.param +
           ") must be " + expected + ", got " + type_name(value) + detail;
}

}  // namespace

// Each parameter leaves a trailing separator for the closing slash to follow: a and b give "(a, b,
// " and then "/)". Without parameters the slash is dropped, since Python does not allow it alone.
std::string call_line(const char* name, const char* const* params, std::size_t count) {
    std::string line = std::string(name) + "(";
    for (std::size_t i = 0; i < count; ++i) {
        line += params[i];
        line += ", ";
    }
    return line + (count > 0 ? "/)" : ")");
}

void refuse_call(const char* name, const char* const* params, std::size_t count, const py::args& args,
                 const py::kwargs& kwargs) {
    std::string message = std::string(name) + "() takes ";
    // Keywords are reported ahead of the count, so a call with both faults hears only of the
    // keywords.
    if (!kwargs.empty()) {
        message += kwargs.size() == 1 ? "positional arguments only, got keyword "
                                      : "positional arguments only, got keywords ";
        const char* separator = "";
        for (const auto& item : kwargs) {
            message += separator;
            message += py::repr(item.first);
            separator = ", ";
        }
    } else {
        message += std::to_string(count) + (count == 1 ? " positional argument" : " positional arguments") +
                   ", got " + std::to_string(args.size());
    }
    throw py::type_error(message + ": " + call_line(name, params, count));
}

ImageArray image_argument(const Place& place, py::handle value) {
    try {
        return ImageArray(py::reinterpret_borrow<py::object>(value));
    } catch (py::error_already_set& error) {
        // Exhausted memory, a NumPy that cannot be imported and interrupts are
        // no fault of the argument.
        if (error.matches(PyExc_MemoryError) || error.matches(PyExc_ImportError) ||
            !error.matches(PyExc_Exception)) {
            throw;
        }
        // NumPy's own error stays attached as the cause.
        const std::string message = refusal(place, "an image that NumPy can convert to float64", value);
        // raise_from leaves the TypeError pending in the interpreter; the error_already_set thrown
        // next picks it up and carries it through C++.
        py::raise_from(error, PyExc_TypeError, message.c_str());
        throw py::error_already_set();
    }
}

float float_argument(const Place& place, py::handle value) {
    try {
        return py::cast<float>(value);
    } catch (const py::cast_error&) {
        throw py::type_error(refusal(place, "a real number", value));
    }
}

int int_argument(const Place& place, py::handle value) {
    try {
        return py::cast<int>(value);
    } catch (const py::cast_error&) {
        // An integer is refused only when it does not fit.
        const bool integer = PyIndex_Check(value.ptr()) != 0;
        // 2**31 is an integer and gets the extra words; 2.5 has no __index__ and gets only its
        // type name, float.
        throw py::type_error(
            refusal(place, "an int in the 32-bit range", value, integer ? " outside that range" : ""));
    }
}

}  // namespace qelto::positional
