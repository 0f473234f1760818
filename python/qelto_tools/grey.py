"""Frames of any storage kind as grey images, and their grey values mapped where ``level_set`` works.

``level_set`` rounds grey values to integers, equalises its window onto 0 .. the image's largest
value, and zeroes window values above 200. So the tools hand it crops whose grey values fill 0..200:
uint16 and float 0..1 frames would otherwise collapse to a few levels, and 8-bit frames would depend
on their gain. The map is linear, from robust statistics of the crop (two percentiles), so a few hot
pixels do not squeeze the rest.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional, Tuple, Union

import numpy as np

#: The grey range handed to ``level_set``: its window equalisation keeps values up to 200.
LEVEL_SET_GREY = 200.0
#: The percentiles of the crop mapped to 0 and to LEVEL_SET_GREY by ``--grey auto``. Because
#: ``level_set`` equalises its window, the statistic hardly matters (min/max to 5/95 gave the same
#: quality on the benchmark's phantoms); a narrower target range than 0..200 loses levels to rounding.
AUTO_PERCENTILES = (1.0, 99.0)
#: Luminance weights of linear RGB, the usual conversion of colour to grey.
RGB_WEIGHTS = np.array([0.2125, 0.7154, 0.0721])


def as_grey(image: Any) -> Tuple[np.ndarray, str]:
    """The frame as a 2-D float64 grey image, and a note on what was done to it.

    Parameters
    ----------
    image : array_like
        A 2-D frame of any real storage kind, or a colour frame (rows x cols x 3 or 4: RGB, RGBA, or
        grey stored as three equal channels).

    Returns
    -------
    grey : ndarray of float64
        The frame's grey values; colour frames become grey by the luminance weights 0.2125, 0.7154
        and 0.0721, and alpha is dropped.
    note : str
        What was done ("" for nothing), as the tables' ``grey`` column reports it.

    Raises
    ------
    ValueError
        For anything else that is not 2-D, or not real numbers.

    Examples
    --------
    >>> import numpy as np
    >>> from qelto_tools import as_grey
    >>> grey, note = as_grey(np.zeros((4, 6, 3), np.uint8))
    >>> grey.shape, grey.dtype, note
    ((4, 6), dtype('float64'), 'grey stored as three equal channels: took one')
    """
    array = np.asarray(image)
    if not (np.issubdtype(array.dtype, np.number) or array.dtype == bool) or np.iscomplexobj(array):
        raise ValueError(f"not a grey-scale image: element type {array.dtype}")
    if array.ndim == 3 and array.shape[2] in (3, 4):
        rgb = array[..., :3].astype(np.float64)
        if np.array_equal(rgb[..., 0], rgb[..., 1]) and np.array_equal(rgb[..., 0], rgb[..., 2]):
            return rgb[..., 0], "grey stored as three equal channels: took one"
        kind = "RGBA" if array.shape[2] == 4 else "RGB"
        return rgb @ RGB_WEIGHTS, f"{kind} converted to grey (luminance)"
    if array.ndim != 2:
        raise ValueError(f"expected a 2-D grey-scale image, got an array of shape {array.shape}")
    return array.astype(np.float64), ""


GreySetting = Union[str, Tuple[float, float]]


@dataclass(frozen=True)
class GreyMap:
    """How grey values reach ``level_set``: mapped linearly onto 0..200, or as they are.

    Parameters
    ----------
    mode : {"auto", "none", "range"}
        "auto" maps the crop's 1st and 99th percentiles to 0 and 200; "none" keeps the stored
        values; "range" maps ``low`` and ``high``.
    low, high : float, optional
        The range of "range".

    Examples
    --------
    >>> import numpy as np
    >>> from qelto_tools import GreyMap
    >>> grey = GreyMap.parse("0:1000")
    >>> grey.apply(np.array([0.0, 500.0, 2000.0]), grey.bounds(None))
    array([  0., 100., 200.])
    >>> GreyMap.parse("auto").setting
    'auto'
    """

    mode: str = "auto"
    low: Optional[float] = None
    high: Optional[float] = None

    @classmethod
    def parse(cls, setting: GreySetting) -> "GreyMap":
        """From "auto", "none", "LO:HI" or a pair (LO, HI); ``ValueError`` for anything else."""
        if isinstance(setting, GreyMap):
            return setting
        if isinstance(setting, str) and setting in ("auto", "none"):
            return cls(setting)
        try:
            low, high = (setting.split(":") if isinstance(setting, str) else setting)
            low, high = float(low), float(high)
        except (TypeError, ValueError):
            raise ValueError(f"grey must be 'auto', 'none' or LO:HI, got {setting!r}") from None
        if not (np.isfinite(low) and np.isfinite(high) and high > low):
            raise ValueError(f"grey range LO:HI needs finite LO < HI, got {setting!r}")
        return cls("range", low, high)

    @property
    def setting(self) -> GreySetting:
        """The form ``parse`` takes: "auto", "none" or (LO, HI)."""
        return self.mode if self.mode != "range" else (float(self.low), float(self.high))  # type: ignore[arg-type]

    def bounds(self, crop: np.ndarray) -> Optional[Tuple[float, float]]:
        """The grey values mapped to 0 and 200 on this crop; None for "none"."""
        if self.mode == "none":
            return None
        if self.mode == "range":
            return float(self.low), float(self.high)  # type: ignore[arg-type]
        finite = crop[np.isfinite(crop)]
        if finite.size == 0:
            raise ValueError("the crop around the circle holds no finite grey value")
        low, high = np.percentile(finite, AUTO_PERCENTILES)
        if not high > low:
            low, high = float(finite.min()), float(finite.max())
        if not high > low:
            raise ValueError("the crop around the circle is flat: every grey value is the same")
        return float(low), float(high)

    def apply(self, crop: np.ndarray, bounds: Optional[Tuple[float, float]]) -> np.ndarray:
        """The crop in 0..200 (clipped), or unchanged for "none"; non-finite values become 0."""
        if bounds is None:
            return crop
        low, high = bounds
        mapped = (crop - low) * (LEVEL_SET_GREY / (high - low))
        return np.clip(np.nan_to_num(mapped, nan=0.0, posinf=LEVEL_SET_GREY, neginf=0.0), 0.0, LEVEL_SET_GREY)

    def describe(self, bounds: Optional[Tuple[float, float]]) -> str:
        if bounds is None:
            return "as stored"
        return f"{bounds[0]:.6g}..{bounds[1]:.6g} -> 0..200"
