"""Frames from files, folders, globs and multi-page TIFF stacks.

TIFF files are read with tifffile (one frame per page), NumPy ``.npy`` files with NumPy (a 2-D array
is one frame, a 3-D array a stack), everything else with Pillow. A frame that cannot be read, or is
neither a 2-D grey-scale nor a colour image, raises ``FrameError`` when it is loaded; listing never
fails.
"""
from __future__ import annotations

import glob
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, List, Optional, Sequence, Union

import numpy as np

TIFF_SUFFIXES = {".tif", ".tiff"}
#: File name endings taken from a folder; named files are read whatever their ending.
IMAGE_SUFFIXES = TIFF_SUFFIXES | {".npy", ".png", ".jpg", ".jpeg", ".bmp", ".gif", ".pgm", ".pnm", ".webp"}


class FrameError(Exception):
    """A frame that cannot be read or is not a 2-D grey-scale image."""


@dataclass(frozen=True)
class FrameRef:
    """Frame ``page`` of ``path`` (None for a file holding one frame)."""

    path: Path
    page: Optional[int] = None
    problem: Optional[str] = None  #: why the file could not even be listed

    @property
    def label(self) -> str:
        return f"{self.path}" if self.page is None else f"{self.path} [frame {self.page}]"

    @property
    def name(self) -> str:
        """A file-name stem for this frame's outputs."""
        return self.path.stem if self.page is None else f"{self.path.stem}-p{self.page:04d}"


Source = Union[str, os.PathLike]


def _files(source: Source) -> List[Path]:
    path = Path(source)
    if path.is_dir():
        return sorted(p for p in path.iterdir() if p.is_file() and p.suffix.lower() in IMAGE_SUFFIXES)
    if path.exists():
        return [path]
    matches = sorted(glob.glob(os.fspath(source)))
    return [Path(m) for m in matches if Path(m).is_file()] or [path]


def _page_count(path: Path) -> int:
    suffix = path.suffix.lower()
    if suffix in TIFF_SUFFIXES:
        import tifffile

        with tifffile.TiffFile(path) as tif:
            series = tif.series[0]
            # Grey frames along every axis before the last two (rows, columns); colour samples at
            # the end make one frame that fails to load.
            return int(np.prod(series.shape[:-2])) if series.axes.endswith("YX") else 1
    if suffix == ".npy":
        shape = np.load(path, mmap_mode="r").shape
        return shape[0] if len(shape) == 3 else 1
    return 1


def expand(sources: Iterable[Source]) -> List[FrameRef]:
    """Every frame of ``sources`` in order: folders sorted by name, globs sorted, stacks by page."""
    refs: List[FrameRef] = []
    for source in sources:
        for path in _files(source):
            if not path.exists():
                refs.append(FrameRef(path, problem="no such file"))
                continue
            try:
                count = _page_count(path)
            except Exception as error:  # listed as one frame that fails when loaded
                refs.append(FrameRef(path, problem=f"cannot read: {error}"))
                continue
            if count == 1 and not _is_stack(path):
                refs.append(FrameRef(path))
            else:
                refs.extend(FrameRef(path, page) for page in range(count))
    return refs


def _is_stack(path: Path) -> bool:
    """A file holding a stack, however many frames it has."""
    suffix = path.suffix.lower()
    if suffix in TIFF_SUFFIXES:
        import tifffile

        with tifffile.TiffFile(path) as tif:
            series = tif.series[0]
            return series.axes.endswith("YX") and len(series.shape) > 2
    return suffix == ".npy" and len(np.load(path, mmap_mode="r").shape) == 3


def _read(ref: FrameRef) -> np.ndarray:
    suffix = ref.path.suffix.lower()
    if suffix in TIFF_SUFFIXES:
        import tifffile

        with tifffile.TiffFile(ref.path) as tif:
            series = tif.series[0]
            if ref.page is None:
                return series.asarray()
            page = series.pages[ref.page] if len(series.pages) == int(np.prod(series.shape[:-2])) else None
            if page is not None:
                return page.asarray()
            return series.asarray().reshape((-1,) + series.shape[-2:])[ref.page]
    if suffix == ".npy":
        data = np.load(ref.path, mmap_mode="r")
        return np.array(data if ref.page is None else data[ref.page])
    from PIL import Image

    with Image.open(ref.path) as picture:
        return np.asarray(picture.convert("RGB") if picture.mode == "P" else picture)


def load(ref: FrameRef) -> np.ndarray:
    """The frame as stored: a 2-D array, or rows x cols x 3 or 4 for a colour frame (the tools make
    it grey); ``FrameError`` with the reason otherwise."""
    if ref.problem:
        raise FrameError(ref.problem)
    try:
        data = _read(ref)
    except Exception as error:
        raise FrameError(f"cannot read: {error}") from None
    if not (data.ndim == 2 or (data.ndim == 3 and data.shape[2] in (3, 4))):
        raise FrameError(f"not a 2-D grey-scale or colour image: shape {data.shape}")
    if not (np.issubdtype(data.dtype, np.number) or data.dtype == bool) or np.iscomplexobj(data):
        raise FrameError(f"not a grey-scale image: element type {data.dtype}")
    return np.asarray(data)


def load_all(sources: Sequence[Source]) -> List[np.ndarray]:
    """All frames of ``sources``, raising ``FrameError`` for the first bad one."""
    return [load(ref) for ref in expand(sources)]
