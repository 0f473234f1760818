"""What the widget's background worker runs: ``measure_ring`` on one frame, or a track from a frame
to the end of the stack, one result at a time, so that the worker can stop between any two."""
from __future__ import annotations

import inspect
from dataclasses import dataclass
from typing import Any, Dict, Iterator, List, Optional, Sequence

import numpy as np

from qelto_napari.circles import InputError, StartCircle
from qelto_tools import GreyMap, RingResult, RingTracker, measure_ring
from qelto_tools.ring import ParameterError, measured  # measured: an unmeasurable frame as an "error" result
from qelto_tools.ring.parameters import check_modality

#: measure_ring's own defaults, which the widget starts from.
DEFAULTS = {name: p.default for name, p in inspect.signature(measure_ring).parameters.items()
            if p.default is not inspect.Parameter.empty}


@dataclass(frozen=True)
class Step:
    """One ring found: which frame and shape, and the result."""

    frame: int
    shape: int
    result: RingResult


def ring_options(grey: str, refine: bool, rounds: int, weights: str, modality: str = "plain",
                 dynamic_range: float = 0.0) -> Dict[str, Any]:
    """measure_ring's keyword options from the widget's fields; ``InputError`` for a bad one.
    ``weights``: "auto" or "OUTER, INNER"; ``dynamic_range``: dB, 0 to estimate it."""
    try:
        GreyMap.parse(grey.strip())
    except ValueError as error:
        raise InputError(f"grey: {error}") from None
    try:
        modality, given = check_modality(modality, dynamic_range or None)
    except ParameterError as error:
        raise InputError(f"{error.name.replace('_', ' ')} {error.rule}, got {error.value}") from None
    options: Dict[str, Any] = {"grey": grey.strip(), "refine": bool(refine), "rounds": int(rounds),
                               "modality": modality, "dynamic_range": given}
    if weights.strip().lower() != "auto":
        try:
            pair = tuple(float(part) for part in weights.replace(",", " ").split())
        except ValueError:
            pair = ()
        if len(pair) != 2 or not all(np.isfinite(w) and w >= 0 for w in pair):
            raise InputError(f"weights must be 'auto' or two non-negative numbers OUTER, INNER; got {weights!r}")
        options["weights"] = pair
    return options


def measure_frame(frames: Any, frame: int, circles: List[StartCircle], inner_radius: Optional[float],
                  options: Dict[str, Any]) -> Iterator[Step]:
    """``measure_ring`` on ``frame`` for each circle."""
    image = np.asarray(frames[frame])
    for circle in circles:
        yield Step(frame, circle.shape, measured(image, circle.center, circle.radius, inner_radius, options))


def track_frames(frames: Any, first: int, circles: List[StartCircle], inner_radius: Optional[float],
                 options: Dict[str, Any]) -> Iterator[Step]:
    """Each circle's ring followed from ``first`` to the last frame, frame by frame (the tracker's
    fast path: each frame after an "ok" one followed from it, without ``level_set``)."""
    trackers = [RingTracker(circle.center, circle.radius, inner_radius) for circle in circles]

    def measure(image: Any, center: Any, radius: float, lumen: Optional[float]) -> RingResult:
        return measured(image, center, radius, lumen, options)

    for frame in range(first, len(frames)):
        image = np.asarray(frames[frame])
        for circle, tracker in zip(circles, trackers):
            yield Step(frame, circle.shape, tracker.follow(image, measure, options))
