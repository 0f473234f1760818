"""The type stubs of qelto, as mypy sees them."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

GOOD = """
    import numpy as np
    import numpy.typing as npt
    import qelto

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
    """


def _environment():
    """This environment, with the search path made absolute for a run in another folder."""
    paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths), "MYPYPATH": ""}


def test_mypy_accepts_the_four_functions_and_rejects_wrong_calls(tmp_path):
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
