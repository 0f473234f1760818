"""Pictures, arrays, stacks and tables written by the batch commands, never seen half-written.

Every file is written under a temporary name in its folder (``.NAME.PID.part``) and renamed into
place once complete, so a reader, a crash or a full disk leaves either the whole file or none of it.
A TIFF stack grows under its temporary name and is renamed when the batch ends, however it ends,
holding the pages finished by then. A table is rewritten the same way as its rows come in.
"""
from __future__ import annotations

import contextlib
import csv
import errno
import io
import os
import resource
import time
from pathlib import Path
from typing import Any, BinaryIO, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from qelto_tools.grey import as_grey

CONTOUR_COLOUR = (255, 40, 40, 255)
START_COLOUR = (255, 220, 0, 255)


class WriteError(OSError):
    """An output file that could not be written; the message names the file and the cause."""

    def __init__(self, path: Path, error: OSError, written: Optional[Path] = None):
        super().__init__(error.errno, f"cannot write {path}: {_cause(written or path, error)}")
        self.path = path


def _cause(path: Path, error: OSError) -> str:
    """Why a write failed. Some writers report a short write without the system's reason: then
    the reason is what the file's size limit or the free space says."""
    if error.strerror:
        return error.strerror
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    with contextlib.suppress(OSError):
        if limit != resource.RLIM_INFINITY and os.path.getsize(path) + (1 << 16) >= limit:
            return os.strerror(errno.EFBIG)
    with contextlib.suppress(OSError):
        disk = os.statvfs(path.parent)
        if disk.f_bavail * disk.f_frsize < (1 << 16):
            return os.strerror(errno.ENOSPC)
    return str(error)


def part_name(path: Path) -> Path:
    """Where ``path`` is written before it is renamed into place."""
    return path.with_name(f".{path.name}.{os.getpid()}.part")


@contextlib.contextmanager
def replacing(path: Path) -> Iterator[BinaryIO]:
    """A binary file to write ``path`` into: renamed to ``path`` when the block ends, removed when
    it raises. Write errors come out as ``WriteError``."""
    part = part_name(path)
    try:
        with open(part, "wb") as file:
            yield file
        os.replace(part, path)
    except BaseException as error:
        with contextlib.suppress(OSError):
            part.unlink()
        if isinstance(error, OSError) and not isinstance(error, WriteError):
            raise WriteError(path, error) from error
        raise


# --- pictures -------------------------------------------------------------------------------------

def grey_rgba(image: np.ndarray) -> np.ndarray:
    """The image as RGBA bytes, grey levels stretched from its minimum to its maximum."""
    from matplotlib import colormaps
    from matplotlib.colors import Normalize

    finite = np.where(np.isfinite(image), image, np.nan)
    return colormaps["gray"](Normalize()(np.ma.masked_invalid(finite)), bytes=True)


def _png(pixels: np.ndarray) -> Callable[[BinaryIO], Any]:
    """Writes 8-bit grey (2-D uint8), 16-bit grey (2-D uint16) or RGBA (rows x cols x 4 uint8) as PNG."""
    from PIL import Image

    def write(file: BinaryIO) -> None:
        Image.fromarray(pixels).save(file, format="PNG")

    return write


def overlay(image: np.ndarray, lines: Sequence[np.ndarray],
            circle: Optional[Tuple[Tuple[float, float], float, float]] = None) -> np.ndarray:
    """The image in grey (RGBA) with ``lines`` (polylines, N x 2, row and column) in the contour
    colour and the start ``circle`` (centre, outer and inner radius) in the start colour under them."""
    rgba = grey_rgba(as_grey(image)[0])
    if circle is not None:
        (row, col), *radii = circle
        for radius in radii:
            angles = np.linspace(0.0, 2 * np.pi, max(16, int(8 * radius)))
            _draw(rgba, np.column_stack([row + radius * np.sin(angles), col + radius * np.cos(angles)]),
                  START_COLOUR)
    for line in lines:
        _draw(rgba, line, CONTOUR_COLOUR)
    return rgba


def _draw(rgba: np.ndarray, points: np.ndarray, colour: Tuple[int, int, int, int]) -> None:
    """Paints the pixels nearest to a polyline's points, sampled at a quarter pixel."""
    steps = np.hypot(*np.diff(points, axis=0).T)
    length = np.concatenate([[0.0], np.cumsum(steps)])
    at = np.arange(0.0, length[-1] + 0.25, 0.25)
    rows = np.rint(np.interp(at, length, points[:, 0])).astype(int)
    cols = np.rint(np.interp(at, length, points[:, 1])).astype(int)
    inside = (rows >= 0) & (rows < rgba.shape[0]) & (cols >= 0) & (cols < rgba.shape[1])
    rgba[rows[inside], cols[inside]] = colour


def grey_picture(values: np.ndarray, stored: np.dtype) -> Optional[np.ndarray]:
    """Grey values as a PNG can hold them: rounded and clipped to 0..255 for frames stored in 8 bits
    (or as booleans), to 0..65535 for frames stored in 16 bits; None for other kinds, whose values
    only the arrays hold."""
    for kind, top in ((np.uint8, 255), (np.bool_, 255), (np.uint16, 65535)):
        if stored == kind:
            pixels = np.clip(np.rint(np.nan_to_num(values)), 0, top)
            return pixels.astype(np.uint16 if top > 255 else np.uint8)
    return None


# --- the output folder's files --------------------------------------------------------------------

Record = Callable[[str], None]


def _no_record(name: str) -> None:
    pass


class Writer:
    """Writes a batch's files into ``folder``; ``record`` is told each file's name before it
    appears, so that the run's files can be found again (and removed by the next run)."""

    def __init__(self, folder: Path, record: Record = _no_record):
        self.folder, self.record = folder, record

    def file(self, name: str, write: Callable[[BinaryIO], Any]) -> str:
        self.record(name)
        with replacing(self.folder / name) as file:
            write(file)
        return name

    def npy(self, name: str, array: np.ndarray) -> str:
        return self.file(name, lambda file: np.save(file, array))

    def png(self, name: str, pixels: np.ndarray) -> str:
        return self.file(name, _png(pixels))

    def tiff(self, name: str, array: np.ndarray) -> str:
        import tifffile

        return self.file(name, lambda file: tifffile.imwrite(file, array, photometric="minisblack"))


class Stack:
    """Pages of one TIFF stack, grown under a temporary name and renamed into place by ``close``.
    A page that fails to write is cut off again, so the stack always holds the pages before it."""

    def __init__(self, writer: Writer, name: str):
        self.writer, self.name = writer, name
        self.path = writer.folder / name
        self.part = part_name(self.path)
        self.tiff: Any = None
        self.pages = 0
        self.sizes: List[int] = []  #: the file's size after each complete page

    def write(self, array: np.ndarray, description: str) -> str:
        import tifffile

        try:
            if self.tiff is None:
                self.writer.record(self.name)
                self.tiff = tifffile.TiffWriter(self.part)
            self.tiff.write(array, description=description, metadata=None, photometric="minisblack")
            self.tiff.filehandle.flush()
        except OSError as error:
            failure = WriteError(self.path, error, self.part)
            self._cut_back()
            raise failure from error
        self.sizes.append(os.path.getsize(self.part))
        self.pages += 1
        return f"{self.name}:{self.pages - 1}"

    def _cut_back(self) -> None:
        """Drops what a failed page, or the pages past ``self.pages``, left behind: the file ends
        after the last page kept, whose link to a next page is cleared."""
        with contextlib.suppress(Exception):
            self.tiff.close()
        self.tiff = None
        if not self.pages:
            with contextlib.suppress(OSError):
                self.part.unlink()
            return
        import tifffile

        del self.sizes[self.pages:]
        with open(self.part, "r+b") as file:
            file.truncate(self.sizes[-1])
        with tifffile.TiffFile(self.part) as tif:
            last: Any = tif.pages[self.pages - 1]
            byteorder, link = tif.byteorder, last.offset + 2 + 12 * len(last.tags)
        with open(self.part, "r+b") as file:
            file.seek(link)
            file.write((0).to_bytes(4, "little" if byteorder == "<" else "big"))

    def close(self, pages: Optional[int] = None) -> None:
        """Puts the stack in place with the pages written so far, or the first ``pages`` of them."""
        if self.tiff is not None:
            try:
                self.tiff.close()
            except OSError as error:
                failure = WriteError(self.path, error, self.part)
                self._cut_back()
                raise failure from error
            self.tiff = None
        if pages is not None and pages < self.pages:
            self.pages = pages
            self._cut_back()
        if self.pages and self.part.exists():
            try:
                os.replace(self.part, self.path)
            except OSError as error:
                raise WriteError(self.path, error) from error


class ArrayOutput:
    """Per-frame arrays as ``.npy`` files, or pages of one TIFF stack, or nothing."""

    FORMATS = ("npy", "tiff", "none")

    def __init__(self, writer: Writer, stem: str, fmt: str):
        if fmt not in self.FORMATS:
            raise ValueError(f"unknown array format {fmt!r}; choose one of {', '.join(self.FORMATS)}")
        self.writer, self.stem, self.fmt = writer, stem, fmt
        self.stack = Stack(writer, f"{stem}.tif") if fmt == "tiff" else None

    def write(self, name: str, array: np.ndarray) -> str:
        """Writes the array; returns where it went (a file name, or stack and page)."""
        if self.fmt == "npy":
            return self.writer.npy(f"{name}-{self.stem}.npy", array)
        if self.stack is not None:
            return self.stack.write(array, name)
        return ""

    @property
    def pages(self) -> int:
        return self.stack.pages if self.stack is not None else 0

    def close(self, pages: Optional[int] = None) -> None:
        """``pages``: how many of the stack's pages to keep (all when None)."""
        if self.stack is not None:
            self.stack.close(pages)


class Table:
    """A CSV file, one row per frame in frame order. The rows are kept, and the file is rewritten
    whole under a temporary name as they come in: after every row, unless rewriting takes long
    beside the frames, then as often as keeps it to a fifth of the time; and by ``close``."""

    def __init__(self, writer: Writer, name: str, columns: Sequence[str]):
        self.writer, self.name, self.columns = writer, name, list(columns)
        self.rows: List[Dict[str, str]] = []
        self.written = -1       # rows in the file; -1: no file yet
        self.last_end = 0.0     # when the last rewrite ended, and how long it took
        self.last_cost = 0.0
        self.flush()

    def append(self, row: Dict[str, Any]) -> None:
        self.rows.append({key: _cell(row.get(key)) for key in self.columns})
        if time.monotonic() - self.last_end >= 4 * self.last_cost:
            self.flush()

    def flush(self) -> None:
        if self.written == len(self.rows):
            return
        started = time.monotonic()
        text = io.StringIO()
        table = csv.DictWriter(text, fieldnames=self.columns, lineterminator="\n")
        table.writeheader()
        table.writerows(self.rows)
        data = text.getvalue().encode("utf-8")
        self.writer.file(self.name, lambda file: file.write(data))
        self.written = len(self.rows)
        self.last_end = time.monotonic()
        self.last_cost = self.last_end - started

    def close(self) -> None:
        self.flush()


def _cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return f"{value:.4f}"
    return str(value)


def read_table(path: Path) -> List[Dict[str, str]]:
    with open(path, newline="", encoding="utf-8") as file:
        return list(csv.DictReader(file))
