"""The parameters of ``measure_ring``, checked before any frame is read."""
from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple

import numpy as np

from qelto_tools.grey import GreyMap, GreySetting
from qelto_tools.ring.geometry import Point


class ParameterError(ValueError):
    """A parameter that no frame can satisfy: ``name`` is the parameter, ``rule`` what it must be,
    ``value`` what was given."""

    def __init__(self, name: str, rule: str, value: Any):
        super().__init__(f"{name} {rule}, got {value}")
        self.name, self.rule, self.value = name, rule, value


Weights = Tuple[float, float]


#: What a frame shows: "plain" grey levels, or "bmode", an ultrasound B-mode frame whose grey level
#: is the echo's level in dB (log-compressed over the dynamic range).
MODALITIES = ("plain", "bmode")
#: The dynamic ranges a B-mode frame can be given with (dB).
DYNAMIC_RANGE_LIMITS = (10.0, 120.0)


def check_modality(modality: str = "plain", dynamic_range: Optional[float] = None) -> Tuple[str, Optional[float]]:
    """``modality`` and ``dynamic_range`` as :func:`measure_ring` takes them; ``ParameterError``
    for a modality that is not one of MODALITIES, or a dynamic range that is not a number of dB
    within DYNAMIC_RANGE_LIMITS (or given for a plain frame).

    Examples
    --------
    >>> from qelto_tools.ring.parameters import check_modality
    >>> check_modality("bmode", 50)
    ('bmode', 50.0)
    """
    if not isinstance(modality, str) or modality not in MODALITIES:
        raise ParameterError("modality", f"must be one of {', '.join(MODALITIES)}", modality)
    if dynamic_range is None:
        return modality, None
    if modality != "bmode":
        raise ParameterError("dynamic_range", "applies to B-mode frames only (modality 'bmode')", dynamic_range)
    try:
        value = float(dynamic_range)
    except (TypeError, ValueError):
        raise ParameterError("dynamic_range", "must be a number of dB", dynamic_range) from None
    low, high = DYNAMIC_RANGE_LIMITS
    if not (np.isfinite(value) and low <= value <= high):
        raise ParameterError("dynamic_range", f"must lie between {low:g} and {high:g} dB", dynamic_range)
    return modality, value


def check_parameters(center: Sequence[float], radius: float, inner_radius: Optional[float] = None,
                     weights: Optional[Sequence[float]] = None,
                     grey: GreySetting = "auto", modality: str = "plain",
                     dynamic_range: Optional[float] = None) -> Tuple[Point, float, Optional[float], Optional[Weights], GreyMap]:
    """The parameters of :func:`measure_ring`, checked as no frame is needed to check them.

    Batches call it once before the first frame, so that a parameter no frame can satisfy stops
    them at once.

    Parameters
    ----------
    center, radius, inner_radius, weights, grey, modality, dynamic_range
        As :func:`measure_ring` takes them (``modality`` and ``dynamic_range`` are only checked,
        by ``check_modality``).

    Returns
    -------
    tuple
        ``(center, radius, inner_radius, weights, grey)`` as numbers (``weights`` None when not
        given) and a :class:`GreyMap`.

    Raises
    ------
    ParameterError
        For the first parameter that cannot be used: its ``name``, the ``rule`` it breaks and the
        ``value`` given.

    Examples
    --------
    >>> from qelto_tools import ParameterError, check_parameters
    >>> check_parameters((64, 80), 20, 12)[:3]
    ((64.0, 80.0), 20.0, 12.0)
    >>> try:
    ...     check_parameters((64, 80), 20, inner_radius=25)
    ... except ParameterError as error:
    ...     print(error.name, "-", error)
    inner_radius - inner_radius must lie between 0 and the radius (20), got 25.0
    """
    try:
        row, col = float(center[0]), float(center[1])
        if len(center) != 2:
            raise ValueError
    except (TypeError, ValueError, IndexError):
        raise ParameterError("center", "must be a (row, col) pair of numbers", center) from None
    if not (np.isfinite(row) and np.isfinite(col)):
        raise ParameterError("center", "must be finite", (row, col))
    try:
        radius = float(radius)
    except (TypeError, ValueError):
        raise ParameterError("radius", "must be a number", radius) from None
    if not (np.isfinite(radius) and radius >= 3):
        raise ParameterError("radius", "must be a finite number of at least 3 pixels", radius)
    if inner_radius is not None:
        try:
            inner_radius = float(inner_radius)
        except (TypeError, ValueError):
            raise ParameterError("inner_radius", "must be a number", inner_radius) from None
        if not 0 < inner_radius < radius:
            raise ParameterError("inner_radius", f"must lie between 0 and the radius ({radius:g})", inner_radius)
    fixed: Optional[Weights] = None
    if weights is not None:
        try:
            fixed = (float(weights[0]), float(weights[1]))
            if len(weights) != 2:
                raise ValueError
        except (TypeError, ValueError, IndexError):
            raise ParameterError("weights", "must be two numbers (outer, inner)", weights) from None
        if not all(np.isfinite(w) and w >= 0 for w in fixed):
            raise ParameterError("weights", "must be finite and non-negative", fixed)
    try:
        grey_map = GreyMap.parse(grey)
    except ValueError as error:
        raise ParameterError("grey", "must be 'auto', 'none' or a range LO:HI with finite LO < HI", grey) from error
    check_modality(modality, dynamic_range)
    return (row, col), radius, inner_radius, fixed, grey_map


def check_center(shape: Tuple[int, int], center: Point) -> None:
    if not (0 <= center[0] <= shape[0] - 1 and 0 <= center[1] <= shape[1] - 1):
        raise ValueError(f"the centre ({center[0]:g}, {center[1]:g}) lies outside the {shape[0]} x {shape[1]} frame")
