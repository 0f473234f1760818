"""DICOM files through pydicom: their frames, and what their header tells of them (``FrameInfo``).

Compressed transfer syntaxes are decoded by the plugins pydicom uses: its own RLE decoder, and
pylibjpeg's for JPEG baseline, extended and lossless and for JPEG 2000 (the ``tools`` extra brings
them). Frames come as stored, but in a form the tools make grey: MONOCHROME1 inverted (its low values
are white), YBR converted to RGB by pydicom, PALETTE COLOR looked up in its palette (RGB).
"""
from __future__ import annotations

import contextlib
import math
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Iterator, List, Optional, Tuple

import numpy as np

from qelto_tools.metadata import FrameInfo, UltrasoundRegion

#: A DICOM file's 128-byte preamble is followed by these four bytes.
MAGIC = b"DICM"


def has_preamble(path: Path) -> bool:
    """Whether the file starts with a DICOM preamble (for files named without .dcm)."""
    try:
        with open(path, "rb") as file:
            return file.read(132)[128:] == MAGIC
    except OSError:
        return False


@contextlib.contextmanager
def _quiet() -> Iterator[None]:
    """pydicom's warnings about odd values stay unsaid: a file either decodes, or fails with one line."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", module=r"pydicom(\.|$)")
        yield


def open_file(path: Path) -> Any:
    """The file's dataset, pixel data included; ``ValueError`` when it holds no image."""
    import pydicom

    with _quiet():
        dataset = pydicom.dcmread(path)
    if "PixelData" not in dataset:
        raise ValueError("a DICOM file without an image (no Pixel Data)")
    return dataset


def describe(path: Path) -> Tuple[Optional[int], FrameInfo]:
    """How many frames the file holds (None for one), and what its header tells of them."""
    import pydicom

    with _quiet():
        # The pixel data is left on disk (deferred): listing reads only the header.
        dataset = pydicom.dcmread(path, defer_size=1024)
        if "PixelData" not in dataset:
            raise ValueError("a DICOM file without an image (no Pixel Data)")
        try:
            frames = int(dataset.get("NumberOfFrames", 1) or 1)
            shape = (int(dataset.Rows), int(dataset.Columns))
        except (AttributeError, TypeError, ValueError):
            raise ValueError("its Number of Frames, Rows or Columns is missing or not a whole number") from None
        modality = dataset.get("Modality")
        info = FrameInfo(shape=shape, pixel_spacing=_pixel_spacing(dataset),
                         frame_times=_frame_times(dataset, frames), modality=str(modality) if modality else None,
                         regions=tuple(_regions(dataset)))
    return (frames if frames > 1 else None), info


def frame(dataset: Any, page: Optional[int]) -> np.ndarray:
    """Frame ``page`` (None: the file's one frame): 2-D, or rows x cols x 3 for colour."""
    from pydicom.pixels import apply_color_lut, pixel_array

    with _quiet():
        # pixel_array converts YBR to RGB and decodes only the frame asked for.
        data = pixel_array(dataset, index=page)
        kind = str(dataset.get("PhotometricInterpretation", "")).strip()
        if kind == "PALETTE COLOR":
            data = apply_color_lut(data, dataset)
    if kind == "MONOCHROME1":
        bits = int(dataset.get("BitsStored", 8 * data.dtype.itemsize))
        # Inverted within the stored range, so that brighter is more again.
        data = (-1 - data) if data.dtype.kind == "i" else (np.asarray((1 << bits) - 1, data.dtype) - data)
    return data


def _numbers(value: Any) -> List[float]:
    """A DICOM value of one or several numbers as floats; [] when it is not numbers."""
    if value is None:
        return []
    several = isinstance(value, Sequence) and not isinstance(value, (str, bytes))
    try:
        values = [float(v) for v in (value if several else [value])]
    except (TypeError, ValueError):
        return []
    return values if all(math.isfinite(v) for v in values) else []


def _pixel_spacing(dataset: Any) -> Optional[Tuple[float, float]]:
    spacing = _numbers(dataset.get("PixelSpacing"))
    if len(spacing) == 2 and min(spacing) > 0:
        return (spacing[0], spacing[1])
    return None


def _frame_times(dataset: Any, frames: int) -> Optional[Tuple[float, ...]]:
    """Seconds from the first frame: Frame Time (ms between frames), else Frame Time Vector (ms
    since the previous frame, the first 0), else Cine Rate (frames per second)."""
    frame_time = _numbers(dataset.get("FrameTime"))
    if len(frame_time) == 1 and frame_time[0] > 0:
        return tuple(k * frame_time[0] / 1000.0 for k in range(frames))
    vector = _numbers(dataset.get("FrameTimeVector"))
    if len(vector) == frames and min(vector) >= 0:
        return tuple(float(t) for t in np.cumsum(vector) / 1000.0)
    rate = _numbers(dataset.get("CineRate"))
    if len(rate) == 1 and rate[0] > 0:
        return tuple(k / rate[0] for k in range(frames))
    return None


def _regions(dataset: Any) -> List[UltrasoundRegion]:
    regions = []
    for item in dataset.get("SequenceOfUltrasoundRegions", []):
        bounds = [item.get(name) for name in ("RegionLocationMinX0", "RegionLocationMinY0",
                                              "RegionLocationMaxX1", "RegionLocationMaxY1")]
        units = [item.get(name) for name in ("PhysicalUnitsXDirection", "PhysicalUnitsYDirection")]
        delta = _numbers([item.get("PhysicalDeltaX"), item.get("PhysicalDeltaY")])
        if None in bounds or None in units or len(delta) != 2:
            continue  # a region without its location or scale gives no pixel size
        min_x, min_y, max_x, max_y = (int(b) for b in bounds)
        regions.append(UltrasoundRegion((min_x, min_y, max_x, max_y), (int(units[0]), int(units[1])),
                                        (delta[0], delta[1])))
    return regions
