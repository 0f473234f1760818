"""Frames from files, folders, globs, multi-page TIFF stacks, DICOM files and videos.

TIFF files are read with tifffile (one frame per page), NumPy ``.npy`` files with NumPy (a 2-D array
is one frame, a 3-D array a stack), DICOM files with pydicom (``dicom``: one frame per frame of a
multi-frame file), videos with imageio's ffmpeg plugin (``video``: one frame per frame), everything
else with Pillow. A frame that cannot be read, or is neither a 2-D grey-scale nor a colour image,
raises ``FrameError`` when it is loaded; listing never fails. Each file's ``FrameInfo`` (pixel size,
frame times, modality, ultrasound regions) comes with its frames' ``FrameRef``.
"""
from __future__ import annotations

import glob
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np

from qelto_tools import dicom, video
from qelto_tools.metadata import FrameInfo, UltrasoundRegion  # noqa: F401 (the frames' metadata, from here too)

TIFF_SUFFIXES = {".tif", ".tiff"}
DICOM_SUFFIXES = {".dcm", ".dicom"}
VIDEO_SUFFIXES = {".mp4", ".avi", ".mov"}
PICTURE_SUFFIXES = {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".pgm", ".pnm", ".webp"}
#: File name endings taken from a folder; named files are read whatever their ending.
IMAGE_SUFFIXES = TIFF_SUFFIXES | DICOM_SUFFIXES | VIDEO_SUFFIXES | PICTURE_SUFFIXES | {".npy"}


class FrameError(Exception):
    """A frame that cannot be read or is not a 2-D grey-scale image."""


@dataclass(frozen=True)
class FrameRef:
    """One frame of a file: frame ``page`` of ``path`` (None for a file holding one frame).

    Attributes
    ----------
    path : Path
        The file.
    page : int or None
        The frame's index in a stack.
    problem : str or None
        Why the file could not even be listed; :func:`load` raises it.
    info : FrameInfo
        What its file tells of its frames (empty for files that tell nothing).
    time_s : float or None
        The frame's time from its file's first frame, seconds, when the file tells it.
    """

    path: Path
    page: Optional[int] = None
    problem: Optional[str] = None  #: why the file could not even be listed
    #: What the file tells of its frames (pixel size, times, modality); shared by its frames.
    info: FrameInfo = field(default=FrameInfo(), compare=False)

    @property
    def time_s(self) -> Optional[float]:
        """The frame's time in seconds from its file's first frame, when the file tells it."""
        return self.info.time_s(self.page)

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


def _kind(path: Path) -> str:
    """How a file is read: by its ending, and a file of another ending by the DICOM preamble."""
    suffix = path.suffix.lower()
    if suffix in TIFF_SUFFIXES:
        return "tiff"
    if suffix == ".npy":
        return "npy"
    if suffix in DICOM_SUFFIXES:
        return "dicom"
    if suffix in VIDEO_SUFFIXES:
        return "video"
    if suffix not in PICTURE_SUFFIXES and dicom.has_preamble(path):
        return "dicom"
    return "picture"


def _pages(path: Path) -> Tuple[Optional[int], FrameInfo]:
    """How many frames a stack holds (None for a file holding one frame), and what the file tells
    of them (opened once)."""
    kind = _kind(path)
    if kind == "tiff":
        import tifffile

        with tifffile.TiffFile(path) as tif:
            series = tif.series[0]
            # Grey frames along every axis before the last two (rows, columns); colour samples at
            # the end make one frame that fails to load.
            if not series.axes.endswith("YX") or len(series.shape) == 2:
                return None, FrameInfo()
            return int(np.prod(series.shape[:-2])), FrameInfo()
    if kind == "npy":
        shape = np.load(path, mmap_mode="r").shape
        return (shape[0] if len(shape) == 3 else None), FrameInfo()
    if kind == "dicom":
        return dicom.describe(path)
    if kind == "video":
        return video.describe(path)
    return None, FrameInfo()


def expand(sources: Iterable[Source]) -> List[FrameRef]:
    """Every frame of ``sources``, in order; listing never fails.

    Parameters
    ----------
    sources : iterable of str or path
        Image files, folders (their image files sorted by name), globs (sorted) and stacks (multi-page
        TIFF, or 3-D ``.npy``; one frame per page).

    Returns
    -------
    list of FrameRef
        A file that cannot be read is listed as one frame that fails when loaded.

    Examples
    --------
    >>> import numpy as np
    >>> from qelto_tools import expand, load
    >>> np.save("stack.npy", np.zeros((3, 8, 8)))
    >>> refs = expand(["stack.npy", "missing.png"])
    >>> [(ref.path.name, ref.page) for ref in refs]
    [('stack.npy', 0), ('stack.npy', 1), ('stack.npy', 2), ('missing.png', None)]
    >>> load(refs[1]).shape
    (8, 8)
    """
    refs: List[FrameRef] = []
    for source in sources:
        for path in _files(source):
            if not path.exists():
                refs.append(FrameRef(path, problem="no such file"))
                continue
            try:
                count, info = _pages(path)
            except ModuleNotFoundError:
                raise  # a missing extra: no frame of its kind can be read
            except Exception as error:  # listed as one frame that fails when loaded
                refs.append(FrameRef(path, problem=f"cannot read: {error}"))
                continue
            if count is None:
                refs.append(FrameRef(path, info=info))
            else:
                refs.extend(FrameRef(path, page, info=info) for page in range(count))
    return refs


class FrameReader:
    """Reads frames, keeping the stack it last read from open, so that a stack read page by page
    is opened once."""

    def __init__(self) -> None:
        self.path: Optional[Path] = None
        self.stack: Any = None

    def _open(self, path: Path, kind: str) -> Any:
        if path != self.path:
            self.close()
            if kind == "tiff":
                import tifffile

                self.stack = tifffile.TiffFile(path)
            elif kind == "dicom":
                self.stack = dicom.open_file(path)
            elif kind == "video":
                self.stack = video.open_file(path)
            else:
                self.stack = np.load(path, mmap_mode="r")
            self.path = path
        return self.stack

    def _read(self, ref: FrameRef) -> np.ndarray:
        kind = _kind(ref.path)
        if kind == "tiff":
            if ref.page is None:
                import tifffile

                with tifffile.TiffFile(ref.path) as tif:
                    return tif.series[0].asarray()
            series = self._open(ref.path, kind).series[0]
            if len(series.pages) == int(np.prod(series.shape[:-2])):
                return series.pages[ref.page].asarray()
            return series.asarray().reshape((-1,) + series.shape[-2:])[ref.page]
        if kind == "npy":
            if ref.page is None:
                return np.load(ref.path)
            return np.array(self._open(ref.path, kind)[ref.page])
        if kind == "dicom":
            return dicom.frame(self._open(ref.path, kind), ref.page)
        if kind == "video":
            return video.frame(self._open(ref.path, kind), ref.page or 0)
        from PIL import Image

        with Image.open(ref.path) as picture:
            return np.asarray(picture.convert("RGB") if picture.mode == "P" else picture)

    def load(self, ref: FrameRef) -> np.ndarray:
        """The frame as stored: a 2-D array, or rows x cols x 3 or 4 for a colour frame (the tools
        make it grey; DICOM YBR and palette frames come as RGB); ``FrameError`` with the reason
        otherwise."""
        if ref.problem:
            raise FrameError(ref.problem)
        try:
            data = self._read(ref)
        except ModuleNotFoundError:
            raise  # a missing extra: the batch stops and says what to install
        except Exception as error:
            raise FrameError(f"cannot read: {error}") from None
        if not (data.ndim == 2 or (data.ndim == 3 and data.shape[2] in (3, 4))):
            raise FrameError(f"not a 2-D grey-scale or colour image: shape {data.shape}")
        if not (np.issubdtype(data.dtype, np.number) or data.dtype == bool) or np.iscomplexobj(data):
            raise FrameError(f"not a grey-scale image: element type {data.dtype}")
        return np.asarray(data)

    def close(self) -> None:
        if self.path is not None and hasattr(self.stack, "close"):
            self.stack.close()
        self.path = self.stack = None

    def __enter__(self) -> "FrameReader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def load(ref: FrameRef) -> np.ndarray:
    """One frame as stored (see :func:`expand` for an example).

    Parameters
    ----------
    ref : FrameRef
        The frame.

    Returns
    -------
    ndarray
        A 2-D array, or rows x cols x 3 or 4 for a colour frame (the tools make it grey).

    Raises
    ------
    FrameError
        With the reason, for a frame that cannot be read or is not an image.
    """
    with FrameReader() as reader:
        return reader.load(ref)


def load_all(sources: Sequence[Source]) -> List[np.ndarray]:
    """All frames of ``sources``, raising ``FrameError`` for the first bad one."""
    with FrameReader() as reader:
        return [reader.load(ref) for ref in expand(sources)]
