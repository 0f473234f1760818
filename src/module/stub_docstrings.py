"""Writes the C++ header that gives the module its docstrings, parameter names and parameter types,
read from the type stubs: the stubs are the one place they are written, so the binding cannot
drift from them. Run by the build: stub_docstrings.py STUBS.pyi HEADER.hpp
"""
import ast
import sys

# The stub annotation of each parameter type and the C++ type its entry takes.
CPP_TYPES = {"_Image": "ImageArray", "float": "float", "int": "int"}


def fail(stubs, node, message):
    sys.exit(f"{stubs}:{node.lineno}: {message}")


def cpp_string(text):
    """A C++ string literal of text, one source line per line of text, any character escaped."""
    lines = text.encode("utf-8").split(b"\n")
    pieces = []
    for number, line in enumerate(lines):
        body = "".join(chr(b) if 32 <= b < 127 and b not in b'"\\?' else f"\\{b:03o}" for b in line)
        end = "\\n" if number < len(lines) - 1 else ""
        pieces.append(f'    "{body}{end}"')
    return "\n".join(pieces)


def function_doc(stubs, node):
    args = node.args
    if args.args or args.vararg or args.kwonlyargs or args.kwarg or args.defaults:
        fail(stubs, node, f"{node.name}: every parameter must be positional-only, without a default")
    doc = ast.get_docstring(node)
    if not doc:
        fail(stubs, node, f"{node.name} has no docstring")
    types = []
    for arg in args.posonlyargs:
        annotation = ast.unparse(arg.annotation) if arg.annotation is not None else None
        if annotation not in CPP_TYPES:
            fail(stubs, node, f"{node.name}: parameter {arg.arg} has no parameter type the module knows "
                              f"({', '.join(CPP_TYPES)})")
        types.append(CPP_TYPES[annotation])
    names = ", ".join(f'"{arg.arg}"' for arg in args.posonlyargs)
    return (f"inline constexpr FunctionDoc<{', '.join(types)}> {node.name}{{\n"
            f'    "{node.name}",\n'
            f"    {{{names}}},\n"
            f"{cpp_string(doc)}}};\n")


def main(stubs, header):
    with open(stubs, encoding="utf-8") as f:
        tree = ast.parse(f.read(), stubs)
    module_doc = ast.get_docstring(tree)
    if not module_doc:
        sys.exit(f"{stubs}: the module has no docstring")
    functions = [function_doc(stubs, node) for node in tree.body if isinstance(node, ast.FunctionDef)]
    text = ("// Made at build time by src/module/stub_docstrings.py from the type stubs; edit those.\n"
            "#pragma once\n\n"
            '#include "module/positional.hpp"\n\n'
            "namespace qelto::stubs {\n\n"
            f"inline constexpr const char module_doc[] =\n{cpp_string(module_doc)};\n\n"
            + "\n".join(functions) +
            "\n}  // namespace qelto::stubs\n")
    with open(header, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: stub_docstrings.py STUBS.pyi HEADER.hpp")
    main(sys.argv[1], sys.argv[2])
