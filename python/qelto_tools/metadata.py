"""What a file tells of its frames besides their pixels: ``FrameInfo``, and the DICOM ultrasound
regions that give a pixel size."""
from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Optional, Sequence, Tuple

from qelto_tools.units import PixelSize


@dataclass(frozen=True)
class UltrasoundRegion:
    """One region of a DICOM file's Sequence of Ultrasound Regions (0018,6011).

    Attributes
    ----------
    bounds : tuple of int
        ``(min_x, min_y, max_x, max_y)``: its first and last column and row, inclusive.
    units : tuple of int
        PhysicalUnitsXDirection and YDirection (3: cm).
    delta : tuple of float
        PhysicalDeltaX and DeltaY: the physical size of one pixel along the columns and the rows.
    """

    bounds: Tuple[int, int, int, int]
    units: Tuple[int, int]
    delta: Tuple[float, float]

    @property
    def pixel_size(self) -> Optional[PixelSize]:
        """(row, col) mm when both directions are in cm, else None."""
        if self.units != (3, 3) or not all(math.isfinite(d) and d > 0 for d in self.delta):
            return None
        return (10.0 * self.delta[1], 10.0 * self.delta[0])

    def holds(self, center: Sequence[float]) -> bool:
        """Whether the point (row, col) lies in the region."""
        min_x, min_y, max_x, max_y = self.bounds
        return min_y <= center[0] <= max_y and min_x <= center[1] <= max_x

    def fits(self, shape: Tuple[int, int]) -> bool:
        """Whether the region lies within a stored image of ``shape`` (rows, cols); one that does not
        was measured on another image, before the export resized it."""
        min_x, min_y, max_x, max_y = self.bounds
        return 0 <= min_x <= max_x < shape[1] and 0 <= min_y <= max_y < shape[0]


@dataclass(frozen=True)
class FrameInfo:
    """What a file tells of its frames besides their pixels.

    Attributes
    ----------
    shape : tuple of int or None
        The stored frames' (rows, cols).
    pixel_spacing : tuple of float or None
        DICOM Pixel Spacing (0028,0030): (row, col) mm.
    frame_times : tuple of float or None
        Each frame's time in seconds from the file's first frame: from DICOM Frame Time, Frame Time
        Vector or Cine Rate, or a video's frame rate.
    modality : str or None
        DICOM Modality (0008,0060), such as "US".
    regions : tuple of UltrasoundRegion
        DICOM Sequence of Ultrasound Regions.
    """

    shape: Optional[Tuple[int, int]] = None
    pixel_spacing: Optional[PixelSize] = None
    frame_times: Optional[Tuple[float, ...]] = None
    modality: Optional[str] = None
    regions: Tuple[UltrasoundRegion, ...] = ()

    def time_s(self, page: Optional[int]) -> Optional[float]:
        """The time of frame ``page`` (None: a file of one frame), or None when unknown."""
        index = page or 0
        if self.frame_times is None or index >= len(self.frame_times):
            return None
        return self.frame_times[index]

    def pixel_size_at(self, center: Sequence[float], name: str = "the file") -> Optional[PixelSize]:
        """(row, col) mm at the point ``center`` (row, col): the ultrasound region in cm that holds
        it, failing that Pixel Spacing, else None.

        A region that does not lie within the stored image (an export that was resized after it was
        measured) is not used, with a ``UserWarning`` that says so; ``name`` names the file in it.
        """
        usable = [region for region in self.regions if region.pixel_size is not None]
        fitting = [region for region in usable if self.shape is None or region.fits(self.shape)]
        for region in fitting:
            if region.holds(center):
                return region.pixel_size
        if len(fitting) < len(usable):
            bad = next(region for region in usable if region not in fitting)
            assert self.shape is not None
            warnings.warn(f"{name}: its ultrasound region (columns {bad.bounds[0]}..{bad.bounds[2]}, rows "
                          f"{bad.bounds[1]}..{bad.bounds[3]}) lies beyond the stored image of "
                          f"{self.shape[0]} x {self.shape[1]} pixels (resized after it was measured), so its "
                          f"pixel size is not used" + ("" if self.pixel_spacing else "; give the pixel size "
                                                       "(--pixel-size) for mm"), UserWarning, stacklevel=2)
        return self.pixel_spacing
