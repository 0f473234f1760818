"""Following a ring through a sequence: ``RingTracker`` and ``track_ring``.

After an "ok" frame, the next one is followed (``follow_ring``): the contours are carried by the
frames' move and fitted again to the new frame's edges, without ``level_set``. The full measurement
(``measure_ring`` from a prediction, the previous centre plus the previous move, with the radii last
found) runs on the first frame, on any frame whose followed ring fails its checks, and every
``full_every`` frames when that is given.
"""
from __future__ import annotations

import math
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union, overload

import numpy as np

from qelto_tools.ring import Point, RingResult, check_parameters, follow_ring, measured
from qelto_tools.ring.checks import imprecise_only
from qelto_tools.ring.parameters import ParameterError
from qelto_tools.units import check_frame_rate, check_pixel_size

Measure = Callable[[Any, Point, float, Optional[float]], RingResult]

#: A ring followed while "suspect" only for its precision is measured in full again after this many
#: frames.
IMPRECISE_RETRY = 10


def check_full_every(value: Optional[int]) -> Optional[int]:
    """``full_every``: None, or a whole number of frames of at least 1."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ParameterError("full_every", "must be a whole number of frames, at least 1", value)
    return int(value)


class RingTracker:
    """Follows a ring through a sequence, one frame at a time.

    Each frame is measured from a prediction, the previous centre plus the previous move, with the
    radii last found; when that gives no "ok" ring (a random walk turned), from the previous centre
    itself, and then from the last suspect ring's centre. Results that are not "ok" do not steer the
    prediction, which moves on by the last move; without an "ok" ring, a suspect one (the one found
    nearest its start) is reported before an error.

    Given the measurement's ``options``, a frame after an "ok" one is followed instead
    (:func:`~qelto_tools.follow_ring`, ``contours`` "followed"), and measured in full only when
    the followed ring fails its checks or ``full_every`` frames have passed since the last full
    measurement. A ring whose only failing check is its precision (the wall's area uncertain in
    the noise) after a full measurement that found it so too is followed on, "suspect", and
    measured in full again every IMPRECISE_RETRY frames; so is one whose full measurement fails
    its checks for another reason (the followed ring, "suspect" for its precision, is reported).
    Such a full measurement starts from the prediction alone: following found the ring there.

    Parameters
    ----------
    center : sequence of float
        The circle on the first frame (row, col), pixels.
    radius : float
        Roughly the ring's outer radius, pixels.
    inner_radius : float, optional
        The lumen's radius if known.
    full_every : int, optional
        The full measurement at least every this many frames; None (the default) only when the
        followed ring fails its checks, 1 on every frame.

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

    def __init__(self, center: Sequence[float], radius: float, inner_radius: Optional[float] = None,
                 full_every: Optional[int] = None):
        self.full_every = check_full_every(full_every)
        self.center: Point = (float(center[0]), float(center[1]))
        self.radius, self.inner_radius = float(radius), inner_radius
        self.velocity: Point = (0.0, 0.0)
        self.found: Optional[Point] = None
        # The centre of the last frame with any ring (ok or suspect): a ring that moves on through
        # suspect frames is found again from there.
        self.seen: Optional[Point] = None
        # The previous frame and its ring when it was "ok" (or suspect only for its precision): where
        # the next frame is followed from.
        self.last: Optional[Tuple[Any, RingResult]] = None
        self.full = RingResult()  #: the last full measurement
        self.since_full = 0  #: frames followed since the last full measurement

    def follow(self, frame: Any, measure: Measure, options: Optional[Dict[str, Any]] = None) -> RingResult:
        """Measures the next frame and predicts the one after it.

        Parameters
        ----------
        frame : array_like
            The next frame.
        measure : callable
            ``measure(frame, center, radius, inner_radius)`` returning a :class:`RingResult`: the
            full measurement.
        options : dict, optional
            The measurement's options (those of :func:`measure_ring`), for following the ring from
            the previous frame; without them every frame is measured in full.

        Returns
        -------
        RingResult
            The frame's ring, with its ``move`` set.
        """
        followed = None
        if options is not None and self._may_follow(options):
            assert self.last is not None
            try:
                result = follow_ring(frame, *self.last, guess=self.velocity, modality=options.get("modality", "plain"),
                                     dynamic_range=options.get("dynamic_range"))
            except ValueError:
                result = RingResult()
            # A ring that the noise makes imprecise, and that the full measurement found so too, is
            # followed on (measured in full on every frame it would mostly be found as imprecise),
            # and measured in full again every IMPRECISE_RETRY frames, where it may be found better.
            if result.ok or (imprecise_only(result) and imprecise_only(self.full)
                             and self.since_full + 1 < IMPRECISE_RETRY):
                self.since_full += 1
                self._update(result, frame)
                return result
            followed = result if imprecise_only(result) else None
        # Where following found the ring, the full measurement starts from the prediction alone: the
        # other starts are for a ring that was lost.
        result = self.full = self._measure(frame, measure, fallbacks=followed is None)
        if followed is not None and not result.ok and not imprecise_only(result):
            # The full measurement failed its checks where following found the ring, only imprecise:
            # the followed ring is kept (still suspect), and followed on as an imprecise one.
            result = self.full = followed
        self.since_full = 0
        self._update(result, frame)
        return result

    def _may_follow(self, options: Dict[str, Any]) -> bool:
        due = self.full_every is not None and self.since_full + 1 >= self.full_every
        return self.last is not None and options.get("refine", True) and not due

    def _measure(self, frame: Any, measure: Measure, fallbacks: bool = True) -> RingResult:
        starts = [self.center]
        for fallback in (self.found, self.seen) if fallbacks else ():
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
        return result

    def skip(self) -> None:
        """Passes over a frame that could not even be read: the prediction moves on by the last move."""
        self._update(RingResult(), None)

    def _update(self, result: RingResult, frame: Any) -> None:
        self.last = (frame, result) if result.ok or imprecise_only(result) else None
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


class TrackedRings(Iterator[RingResult]):
    """The results of :func:`track_ring`, measured as they are asked for.

    Iterating (or ``next``) measures one frame at a time, pulling each frame from the sequence only
    when its result is asked for, so that a live feed can be followed; iterating goes on from the
    last result handed out, and once every result was handed out, iterating again starts over from
    the first. ``len``, indexing and slicing measure whatever frames are left first.
    """

    def __init__(self, results: Iterator[RingResult]):
        self._results: Optional[Iterator[RingResult]] = results  # None once the sequence ended
        self._done: List[RingResult] = []
        self._given = 0  # how many results iterating has handed out

    def _pull(self) -> bool:
        if self._results is not None:
            for result in self._results:
                self._done.append(result)
                return True
            self._results = None
        return False

    def __next__(self) -> RingResult:
        if self._given == len(self._done) and not self._pull():
            raise StopIteration
        self._given += 1
        return self._done[self._given - 1]

    def __iter__(self) -> "TrackedRings":
        if self._results is None and self._given == len(self._done):
            self._given = 0
        return self

    def _all(self) -> List[RingResult]:
        while self._pull():
            pass
        return self._done

    def __len__(self) -> int:
        return len(self._all())

    @overload
    def __getitem__(self, index: int) -> RingResult: ...

    @overload
    def __getitem__(self, index: slice) -> List[RingResult]: ...

    def __getitem__(self, index: Union[int, slice]) -> Union[RingResult, List[RingResult]]:
        return self._all()[index]

    def __repr__(self) -> str:
        return f"TrackedRings({len(self._done)} measured so far)"


def track_ring(frames: Iterable[Any], center: Sequence[float], radius: float,
               inner_radius: Optional[float] = None, *, full_every: Optional[int] = None,
               pixel_size: Union[None, float, Sequence[float]] = None,
               frame_rate: Optional[float] = None, **options: Any) -> TrackedRings:
    """Measures a ring on every frame of a sequence, following it from frame to frame.

    The first frame is measured in full (:func:`measure_ring`). Each later frame after an "ok" one
    is followed: the contours are carried by the frames' move (the phase correlation of a square
    about the ring) and fitted again to the frame's edges, at a small part of the full
    measurement's cost. A frame whose followed ring fails its checks is measured in full from the
    prediction, the previous centre plus the previous move (:class:`RingTracker`). Each result's
    ``contours`` says which path measured it: "followed", or "refined" (or "level_set" with
    ``refine=False``) for the full measurement.

    Parameters
    ----------
    frames : iterable of array_like
        A 3-D array (first axis time), or any iterable of 2-D frames: a list, a generator, a live
        feed. Each frame is pulled only when its result is asked for.
    center : sequence of float
        The circle on the first frame (row, col), pixels.
    radius : float
        Roughly the ring's outer radius, pixels.
    inner_radius : float, optional
        The lumen's radius if known; found otherwise.
    full_every : int, optional
        The full measurement at least every this many frames. None (the default): only on the
        first frame and where following fails; 1: on every frame.
    pixel_size : float or (float, float), optional
        The frames' pixel size in mm (one value, or row and column), for the figures in mm.
    frame_rate : float, optional
        Frames per second: frame k's ``time_s`` is k / ``frame_rate``.
    **options
        Those of :func:`measure_ring`: ``grey``, ``refine``, ``weights``, ``rounds``, ``modality``
        ("plain" or "bmode") and ``dynamic_range`` (dB, B-mode only; when not given, estimated on
        each fully measured frame and kept by the followed ones).

    Returns
    -------
    TrackedRings
        An iterator of one result per frame, each yielded as soon as its frame is measured; it
        also takes ``len`` and indexing (measuring the rest first). Each result's ``move`` is the
        centre's move from the last "ok" frame.

    Raises
    ------
    ParameterError
        For parameters no frame can satisfy, before the first frame is pulled. A frame that cannot
        be measured gets a result with status "error" (or "nonfinite") and its reason instead, and
        the others go on.

    Examples
    --------
    The built-in sample's ring moving one pixel down and one left per frame:

    >>> from qelto_tools import track_ring
    >>> from qelto_tools.demo import sample_sequence
    >>> frames, truth = sample_sequence(3, (1, -1))
    >>> rings = track_ring(frames, center=(65, 63), radius=24)
    >>> [(r.status, r.contours) for r in rings]
    [('ok', 'refined'), ('ok', 'followed'), ('ok', 'followed')]
    >>> rings[0].move is None, [round(x) for x in rings[2].move]
    (True, [1, -1])
    """
    # Otherwise every frame would fail the same way, each as an "error" result.
    check_parameters(center, radius, inner_radius, options.get("weights"), options.get("grey", "auto"),
                     options.get("modality", "plain"), options.get("dynamic_range"))
    tracker = RingTracker(center, radius, inner_radius, full_every)
    scale, rate = check_pixel_size(pixel_size), check_frame_rate(frame_rate)

    def measure(frame: Any, start: Point, size: float, lumen: Optional[float]) -> RingResult:
        return measured(frame, start, size, lumen, options)

    def results() -> Iterator[RingResult]:
        for index, frame in enumerate(frames):
            ring = tracker.follow(frame, measure, options)
            ring.pixel_size, ring.time_s = scale, (index / rate if rate is not None else None)
            yield ring

    return TrackedRings(results())
