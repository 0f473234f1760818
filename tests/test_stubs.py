"""The type stubs of qelto: the module's docstrings and signatures are theirs, and mypy reads them."""
import ast
import inspect
import os
import pathlib
import pydoc
import re
import subprocess
import sys
import textwrap

import pytest

import qelto

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUBS = ROOT / "python" / "qelto-stubs" / "__init__.pyi"
GENERATOR = ROOT / "src" / "module" / "stub_docstrings.py"


def stub_functions():
    tree = ast.parse(STUBS.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_the_module_has_the_stubs_docstring_and_functions():
    assert qelto.__doc__ == ast.get_docstring(ast.parse(STUBS.read_text()))
    assert list(stub_functions()) == [name for name, value in vars(qelto).items() if inspect.isbuiltin(value)]


@pytest.mark.parametrize("name", list(stub_functions()))
def test_each_function_has_its_stubs_docstring_and_positional_parameters(name):
    stub, f = stub_functions()[name], getattr(qelto, name)
    assert f.__doc__ == ast.get_docstring(stub)
    parameters = inspect.signature(f).parameters.values()
    assert [p.name for p in parameters] == [a.arg for a in stub.args.posonlyargs]
    assert {p.kind for p in parameters} <= {inspect.Parameter.POSITIONAL_ONLY}


def test_help_shows_the_parameter_names_and_the_docstring():
    text = pydoc.render_doc(qelto.level_set, renderer=pydoc.plaintext)
    assert ("level_set(image, radius, inner_radius, center_row, center_col, outer_edge_weight, "
            "inner_edge_weight, /)") in text
    assert "    Segments a ring around the circle of ``radius`` pixels" in text


@pytest.mark.parametrize("stub, complaint", [
    ("def f(image: _Image) -> _Result:\n    \"\"\"Doc.\"\"\"\n", "positional-only"),
    ("def f(image: _Image, /, radius: float = 1.0) -> _Result:\n    \"\"\"Doc.\"\"\"\n", "positional-only"),
    ("def f(image: _Image, /) -> _Result: ...\n", "no docstring"),
    ("def f(image: _Image, count: complex, /) -> _Result:\n    \"\"\"Doc.\"\"\"\n", "count"),
], ids=["keyword parameter", "default", "no docstring", "unknown type"])
def test_the_build_refuses_a_stub_the_module_cannot_follow(tmp_path, stub, complaint):
    (tmp_path / "stub.pyi").write_text(f'"""Module."""\n{stub}')
    run = subprocess.run([sys.executable, str(GENERATOR), "stub.pyi", "out.hpp"], cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode != 0 and complaint in run.stderr, run.stderr
    assert not (tmp_path / "out.hpp").exists()


GOOD = """
    import numpy as np
    import numpy.typing as npt
    import qelto

    version: str = qelto.__version__
    image = np.zeros((64, 64))
    smooth: npt.NDArray[np.float64] = qelto.filtr(image)
    phi = qelto.level_set(smooth, 10.0, 6.0, 32, 32, 0.5, 0.5)
    warped, u, v = qelto.optf([[0.0] * 64] * 64, image, image, 10, 32, 32)
    mask: npt.NDArray[np.float64] = qelto.vizualizace_krivky_vrstevnice(phi + u * v)
    """

# Each line is one call that mypy must reject.
BAD = """
    import qelto

    qelto.filtr(image=[[1.0]])
    qelto.level_set([[1.0]], 10.0, 6.0, 32.5, 32, 0.5, 0.5)
    qelto.level_set([[1.0]], 10.0, 6.0, 32, 32, 0.5)
    warped, u = qelto.optf([[1.0]], [[1.0]], [[1.0]], 10.0, 32, 32)
    qelto.vizualizace_krivky_vrstevnice([[1.0]]).startswith("x")
    qelto.optf([[1.0]], [[1.0]], [[1.0]], "10", 32, 32)
    qelto.__version__ + 1
    """


def _environment():
    """This environment, with the search path made absolute for a run in another folder."""
    paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths), "MYPYPATH": ""}


def test_mypy_accepts_the_four_functions_and_rejects_wrong_calls(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         "good.py", "bad.py"],
        cwd=tmp_path, capture_output=True, text=True, env=_environment())
    assert "missing library stubs" not in run.stdout and "Cannot find implementation" not in run.stdout
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert not [line for line in errors if line.startswith("good.py")], run.stdout
    bad_lines = {int(re.match(r"bad\.py:(\d+):", line).group(1)) for line in errors}
    expected = {number for number, line in enumerate(textwrap.dedent(BAD).splitlines(), 1)
                if line.startswith("qelto.") or line.startswith("warped")}
    assert bad_lines == expected, run.stdout
