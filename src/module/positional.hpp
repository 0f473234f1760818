// Module functions that take their arguments by position only. Each argument
// is converted by the binding library's own conversion for its parameter type,
// so a function accepts exactly what a typed binding would; but a refusal is a
// TypeError that names the function, the argument and the type it got, not
// the binding library's dump of every argument.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "module/conversions.hpp"

namespace qelto {

// A function's name, the names of its parameters (of the types Params) and
// its docstring.
template <class... Params>
struct FunctionDoc {
    const char* name;
    std::array<const char*, sizeof...(Params)> params;
    const char* doc;
};

namespace positional {

// Where an argument goes: the function, its position counting from 1, and
// the parameter's name.
struct Place {
    const char* function;
    std::size_t position;
    const char* param;
};

// "name(a, b, /)": how help() shows the call.
std::string call_line(const char* name, const char* const* params, std::size_t count);

// Throws the TypeError for keyword arguments or a wrong number of arguments.
[[noreturn]] void refuse_call(const char* name, const char* const* params, std::size_t count,
                              const py::args& args, const py::kwargs& kwargs);

// The conversions of the three parameter types; each throws the TypeError
// that names the argument.
ImageArray image_argument(const Place& place, py::handle value);
float float_argument(const Place& place, py::handle value);
int int_argument(const Place& place, py::handle value);

template <class T>
T argument(const Place& place, py::handle value) {
    if constexpr (std::is_same_v<T, ImageArray>) {
        return image_argument(place, value);
    } else if constexpr (std::is_same_v<T, float>) {
        return float_argument(place, value);
    } else {
        static_assert(std::is_same_v<T, int>, "a parameter type without a conversion");
        return int_argument(place, value);
    }
}

template <class Result, class... Params, class Op, std::size_t... I>
Result call(const FunctionDoc<Params...>& doc, Op op, const py::args& args, std::index_sequence<I...>) {
    // A braced list converts in position order, so the first refused argument is the one named.
    std::tuple<Params...> values{
        argument<Params>(Place{doc.name, I + 1, doc.params[I]}, PyTuple_GET_ITEM(args.ptr(), I))...};
    return op(std::get<I>(values)...);
}

}  // namespace positional

// Adds the function op to m under doc's name, with doc's docstring and its
// parameters shown by name in help() and Jupyter.
template <class Result, class... Params, class... OpParams>
void def_positional(py::module_& m, const FunctionDoc<Params...>& doc, Result (*op)(OpParams...)) {
    static_assert(std::is_same_v<std::tuple<Params...>, std::tuple<std::decay_t<OpParams>...>>,
                  "the documented parameter types differ from the function's");
    constexpr std::size_t count = sizeof...(Params);
    // A builtin's docstring that starts with "name(...)\n--\n\n" gives the
    // interpreter its signature; __doc__ is the text after it.
    const std::string text =
        positional::call_line(doc.name, doc.params.data(), count) + "\n--\n\n" + doc.doc;
    py::options options;
    options.disable_function_signatures();
    m.def(
        doc.name,
        [doc, op](py::args args, py::kwargs kwargs) -> Result {
            if (!kwargs.empty() || args.size() != count) {
                positional::refuse_call(doc.name, doc.params.data(), count, args, kwargs);
            }
            return positional::call<Result>(doc, op, args, std::index_sequence_for<Params...>{});
        },
        text.c_str());
}

}  // namespace qelto
