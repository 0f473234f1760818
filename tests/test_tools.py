"""The qelto command."""
import numpy as np
import pytest

from qelto_tools.cli import main

Image = pytest.importorskip("PIL.Image")


def test_demo_writes_the_contour_picture(tmp_path, capsys):
    assert main(["demo", "--out", str(tmp_path)]) == 0
    with Image.open(tmp_path / "contour.png") as picture:
        assert picture.size == (128, 128)
        pixels = np.asarray(picture)
    assert (pixels == (255, 40, 40)).all(axis=-1).sum() > 200
    assert "contour pixels" in capsys.readouterr().out
