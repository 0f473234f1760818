"""Following a ring through a sequence: ``RingTracker`` and ``track_ring``.

Each frame is measured by ``measure_ring`` from a prediction, the previous centre plus the previous
move, with the radii last found.
"""
from __future__ import annotations

import math
from typing import Any, Callable, Iterable, List, Optional, Sequence, Union

from qelto_tools.ring import Point, RingResult, check_parameters, measured
from qelto_tools.units import check_frame_rate, check_pixel_size

Measure = Callable[[Any, Point, float, Optional[float]], RingResult]


class RingTracker:
    """Follows a ring through a sequence, one frame at a time.

    Each frame is measured from a prediction, the previous centre plus the previous move, with the
    radii last found; when that gives no "ok" ring (a random walk turned), from the previous centre
    itself, and then from the last suspect ring's centre. Results that are not "ok" do not steer the
    prediction, which moves on by the last move; without an "ok" ring, a suspect one (the one found
    nearest its start) is reported before an error.

    Parameters
    ----------
    center : sequence of float
        The circle on the first frame (row, col), pixels.
    radius : float
        Roughly the ring's outer radius, pixels.
    inner_radius : float, optional
        The lumen's radius if known.

    Attributes
    ----------
    center : tuple of float
        Where the next frame is measured from.
    radius, inner_radius : float
        The radii the next frame starts from.
    velocity : tuple of float
        The last move (rows, cols).
    found : tuple of float or None
        The last "ok" centre.
    seen : tuple of float or None
        The centre of the last ring found, "ok" or "suspect".

    See Also
    --------
    track_ring : a whole sequence at once.

    Examples
    --------
    >>> from qelto_tools import RingTracker
    >>> from qelto_tools.demo import sample_sequence
    >>> from qelto_tools.ring import measured
    >>> frames, truth = sample_sequence(2, (1, -1))
    >>> tracker = RingTracker(center=(65, 63), radius=24)
    >>> def measure(frame, center, radius, inner_radius):
    ...     return measured(frame, center, radius, inner_radius, {})
    >>> [tracker.follow(frame, measure).status for frame in frames]
    ['ok', 'ok']
    >>> [round(x) for x in tracker.velocity]
    [1, -1]
    """

    def __init__(self, center: Sequence[float], radius: float, inner_radius: Optional[float] = None):
        self.center: Point = (float(center[0]), float(center[1]))
        self.radius, self.inner_radius = float(radius), inner_radius
        self.velocity: Point = (0.0, 0.0)
        self.found: Optional[Point] = None
        # The centre of the last frame with any ring (ok or suspect): a ring that moves on through
        # suspect frames is found again from there.
        self.seen: Optional[Point] = None

    def follow(self, frame: Any, measure: Measure) -> RingResult:
        """Measures the next frame and predicts the one after it.

        Parameters
        ----------
        frame : array_like
            The next frame.
        measure : callable
            ``measure(frame, center, radius, inner_radius)`` returning a :class:`RingResult`.

        Returns
        -------
        RingResult
            The frame's ring, with its ``move`` set.
        """
        starts = [self.center]
        for fallback in (self.found, self.seen):
            if fallback is not None and fallback not in starts:
                starts.append(fallback)
        suspects = []
        for start in starts:
            result = measure(frame, start, self.radius, self.inner_radius)
            if result.ok:
                break
            if result.status == "suspect" and result.center is not None:
                suspects.append((math.dist(start, result.center), len(suspects), result))
        else:
            # Without an ok ring, a suspect one (a ring found, with its doubts) beats an error: the
            # one found nearest where it was looked for, since a start off the ring finds something else.
            if suspects:
                result = min(suspects)[2]
        self._update(result)
        return result

    def skip(self) -> None:
        """Passes over a frame that could not even be read: the prediction moves on by the last move."""
        self._update(RingResult())

    def _update(self, result: RingResult) -> None:
        if result.center is not None:  # an ok or suspect ring
            self.seen = result.center
        if result.ok and result.center is not None:
            assert result.outer_radius is not None and result.inner_radius is not None
            if self.found is not None:
                result.move = (result.center[0] - self.found[0], result.center[1] - self.found[1])
                self.velocity = result.move
            self.found = result.center
            self.radius, self.inner_radius = float(result.outer_radius), float(result.inner_radius)
            base = result.center
        else:
            base = self.center
        self.center = (base[0] + self.velocity[0], base[1] + self.velocity[1])


def track_ring(frames: Iterable[Any], center: Sequence[float], radius: float,
               inner_radius: Optional[float] = None, *, pixel_size: Union[None, float, Sequence[float]] = None,
               frame_rate: Optional[float] = None, **options: Any) -> List[RingResult]:
    """Measures a ring on every frame of a sequence, each frame from a prediction.

    Each frame starts from the previous centre plus the previous move (:class:`RingTracker`).

    Parameters
    ----------
    frames : iterable of array_like
        A 3-D array (first axis time) or any iterable of 2-D frames.
    center : sequence of float
        The circle on the first frame (row, col), pixels.
    radius : float
        Roughly the ring's outer radius, pixels.
    inner_radius : float, optional
        The lumen's radius if known; found otherwise.
    pixel_size : float or (float, float), optional
        The frames' pixel size in mm (one value, or row and column), for the figures in mm.
    frame_rate : float, optional
        Frames per second: frame k's ``time_s`` is k / ``frame_rate``.
    **options
        Those of :func:`measure_ring`: ``grey``, ``refine``, ``weights``, ``rounds``, ``modality``
        ("plain" or "bmode") and ``dynamic_range`` (dB, B-mode only; estimated per frame when not
        given).

    Returns
    -------
    list of RingResult
        One per frame. Each result's ``move`` is the centre's move from the last "ok" frame.

    Raises
    ------
    ParameterError
        For parameters no frame can satisfy, before the first frame. A frame that cannot be
        measured gets a result with status "error" (or "nonfinite") and its reason instead, and the
        others go on.

    Examples
    --------
    The built-in sample's ring moving one pixel down and one left per frame:

    >>> from qelto_tools import track_ring
    >>> from qelto_tools.demo import sample_sequence
    >>> frames, truth = sample_sequence(3, (1, -1))
    >>> rings = track_ring(frames, center=(65, 63), radius=24)
    >>> [r.status for r in rings]
    ['ok', 'ok', 'ok']
    >>> rings[0].move is None, [round(x) for x in rings[2].move]
    (True, [1, -1])
    """
    # Otherwise every frame would fail the same way, each as an "error" result.
    check_parameters(center, radius, inner_radius, options.get("weights"), options.get("grey", "auto"),
                     options.get("modality", "plain"), options.get("dynamic_range"))
    tracker = RingTracker(center, radius, inner_radius)
    scale, rate = check_pixel_size(pixel_size), check_frame_rate(frame_rate)

    def measure(frame: Any, start: Point, size: float, lumen: Optional[float]) -> RingResult:
        return measured(frame, start, size, lumen, options)

    rings = []
    for index, frame in enumerate(frames):
        ring = tracker.follow(frame, measure)
        ring.pixel_size, ring.time_s = scale, (index / rate if rate is not None else None)
        rings.append(ring)
    return rings
