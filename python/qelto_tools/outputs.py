"""Pictures, arrays, stacks and tables written by the batch commands."""
from __future__ import annotations

import csv
from pathlib import Path
from typing import Any, Dict, List, Sequence

import numpy as np

CONTOUR_COLOUR = (255, 40, 40, 255)


def grey_rgba(image: np.ndarray) -> np.ndarray:
    """The image as RGBA bytes, grey levels stretched from its minimum to its maximum."""
    from matplotlib import colormaps
    from matplotlib.colors import Normalize

    finite = np.where(np.isfinite(image), image, np.nan)
    return colormaps["gray"](Normalize()(np.ma.masked_invalid(finite)), bytes=True)


def save_png(path: Path, pixels: np.ndarray) -> None:
    from matplotlib.image import imsave

    imsave(path, pixels)


def save_overlay(path: Path, image: np.ndarray, mask: np.ndarray) -> None:
    """The image in grey with the pixels of ``mask`` in the contour colour."""
    rgba = grey_rgba(image)
    rgba[mask != 0] = CONTOUR_COLOUR
    save_png(path, rgba)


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
            self.writer.write(array.astype(np.float64), description=name, metadata=None)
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
        return f"{value:.3f}"
    return str(value)


def read_table(path: Path) -> List[Dict[str, str]]:
    with open(path, newline="", encoding="utf-8") as file:
        return list(csv.DictReader(file))
