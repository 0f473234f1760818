"""Physical units: the pixel size in mm and the frame rate, as given or as files tell them.

A pixel size is (row, col) in mm. Radii and diameters are lengths in every direction, so with
pixels that are not square they use the geometric mean of the two sizes (the side of the square
pixel of the same area, which keeps areas right).
"""
from __future__ import annotations

import math
from typing import Any, Optional, Sequence, Tuple, Union

PixelSize = Tuple[float, float]  #: (row, col), mm


def check_pixel_size(value: Union[None, float, Sequence[float]]) -> Optional[PixelSize]:
    """``value`` as (row, col) mm: one length for square pixels, or the row and the column size.

    Raises
    ------
    ParameterError
        Unless it is one or two finite lengths > 0.

    Examples
    --------
    >>> from qelto_tools.units import check_pixel_size
    >>> check_pixel_size(0.1), check_pixel_size((0.1, 0.2)), check_pixel_size(None)
    ((0.1, 0.1), (0.1, 0.2), None)
    """
    from qelto_tools.ring.parameters import ParameterError  # the ring package measures in these units

    if value is None:
        return None
    sizes: Any = [value] if not isinstance(value, (list, tuple)) else list(value)
    try:
        sizes = [float(size) for size in sizes]
    except (TypeError, ValueError):
        sizes = []
    if len(sizes) not in (1, 2) or not all(math.isfinite(s) and s > 0 for s in sizes):
        raise ParameterError("pixel_size", "must be one length > 0 in mm, or two (row, then column)", value)
    return (sizes[0], sizes[-1])


def check_frame_rate(value: Optional[float]) -> Optional[float]:
    """``value`` in frames per second, or None; ``ParameterError`` unless finite and > 0."""
    from qelto_tools.ring.parameters import ParameterError

    if value is None:
        return None
    try:
        rate = float(value)
    except (TypeError, ValueError):
        rate = float("nan")
    if not (math.isfinite(rate) and rate > 0):
        raise ParameterError("frame_rate", "must be a number of frames per second > 0", value)
    return rate


def length_scale(pixel_size: Optional[PixelSize]) -> Optional[float]:
    """mm per pixel for lengths in any direction (radii, diameters): the geometric mean of the
    row and column size; None when the size is unknown."""
    if pixel_size is None:
        return None
    return math.sqrt(pixel_size[0] * pixel_size[1])


def to_mm(pixels: Optional[float], pixel_size: Optional[PixelSize], factor: float = 1.0) -> Optional[float]:
    """``factor * pixels`` in mm, or None when either is unknown."""
    scale = length_scale(pixel_size)
    if pixels is None or scale is None:
        return None
    return factor * pixels * scale
