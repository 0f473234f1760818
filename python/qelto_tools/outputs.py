"""Pictures, arrays, stacks and tables written by the batch commands."""
from __future__ import annotations

import csv
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from qelto_tools.grey import as_grey

CONTOUR_COLOUR = (255, 40, 40, 255)
START_COLOUR = (255, 220, 0, 255)


def grey_rgba(image: np.ndarray) -> np.ndarray:
    """The image as RGBA bytes, grey levels stretched from its minimum to its maximum."""
    from matplotlib import colormaps
    from matplotlib.colors import Normalize

    finite = np.where(np.isfinite(image), image, np.nan)
    return colormaps["gray"](Normalize()(np.ma.masked_invalid(finite)), bytes=True)


def save_png(path: Path, pixels: np.ndarray) -> None:
    from matplotlib.image import imsave

    imsave(path, pixels)


def _draw(rgba: np.ndarray, points: np.ndarray, colour: Tuple[int, int, int, int]) -> None:
    """Paints the pixels nearest to a polyline's points, sampled at a quarter pixel."""
    steps = np.hypot(*np.diff(points, axis=0).T)
    length = np.concatenate([[0.0], np.cumsum(steps)])
    at = np.arange(0.0, length[-1] + 0.25, 0.25)
    rows = np.rint(np.interp(at, length, points[:, 0])).astype(int)
    cols = np.rint(np.interp(at, length, points[:, 1])).astype(int)
    inside = (rows >= 0) & (rows < rgba.shape[0]) & (cols >= 0) & (cols < rgba.shape[1])
    rgba[rows[inside], cols[inside]] = colour


def save_overlay(path: Path, image: np.ndarray, lines: Sequence[np.ndarray],
                 circle: Optional[Tuple[Tuple[float, float], float, float]] = None) -> None:
    """The image in grey with ``lines`` (polylines, N x 2, row and column) in the contour colour and
    the start ``circle`` (centre, outer and inner radius) in the start colour under them."""
    rgba = grey_rgba(as_grey(image)[0])
    if circle is not None:
        (row, col), *radii = circle
        for radius in radii:
            angles = np.linspace(0.0, 2 * np.pi, max(16, int(8 * radius)))
            _draw(rgba, np.column_stack([row + radius * np.sin(angles), col + radius * np.cos(angles)]),
                  START_COLOUR)
    for line in lines:
        _draw(rgba, line, CONTOUR_COLOUR)
    save_png(path, rgba)


def save_labels(path: Path, labels: np.ndarray) -> None:
    """Labels (0 background, 1 wall, 2 lumen) as an 8-bit grey PNG holding those values."""
    from PIL import Image

    Image.fromarray(labels.astype(np.uint8), mode="L").save(path)


def save_grey(path: Path, image: np.ndarray) -> None:
    save_png(path, grey_rgba(image))


def save_mask(path: Path, mask: np.ndarray) -> None:
    """A 0/255 mask as an 8-bit grey PNG."""
    from PIL import Image

    Image.fromarray(np.where(mask != 0, 255, 0).astype(np.uint8), mode="L").save(path)


class ArrayOutput:
    """Per-frame arrays as ``.npy`` files, or pages of one TIFF stack, or nothing."""

    FORMATS = ("npy", "tiff", "none")

    def __init__(self, folder: Path, stem: str, fmt: str):
        if fmt not in self.FORMATS:
            raise ValueError(f"unknown array format {fmt!r}; choose one of {', '.join(self.FORMATS)}")
        self.folder, self.stem, self.fmt = folder, stem, fmt
        self.writer: Any = None
        self.pages = 0

    def write(self, name: str, array: np.ndarray) -> str:
        """Writes the array; returns where it went (a file name, or stack and page)."""
        if self.fmt == "npy":
            path = self.folder / f"{name}-{self.stem}.npy"
            np.save(path, array)
            return path.name
        if self.fmt == "tiff":
            if self.writer is None:
                import tifffile

                self.writer = tifffile.TiffWriter(self.folder / f"{self.stem}.tif")
            self.writer.write(array, description=name, metadata=None)
            self.pages += 1
            return f"{self.stem}.tif:{self.pages - 1}"
        return ""

    def close(self) -> None:
        if self.writer is not None:
            self.writer.close()
            self.writer = None


class Table:
    """A CSV file, one row per frame in frame order."""

    def __init__(self, path: Path, columns: Sequence[str]):
        self.columns = list(columns)
        self.file = open(path, "w", newline="", encoding="utf-8")
        self.writer = csv.DictWriter(self.file, fieldnames=self.columns, lineterminator="\n")
        self.writer.writeheader()

    def write(self, row: Dict[str, Any]) -> None:
        self.writer.writerow({key: _cell(row.get(key)) for key in self.columns})
        self.file.flush()

    def close(self) -> None:
        self.file.close()


def _cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return f"{value:.4f}"
    return str(value)


def read_table(path: Path) -> List[Dict[str, str]]:
    with open(path, newline="", encoding="utf-8") as file:
        return list(csv.DictReader(file))
