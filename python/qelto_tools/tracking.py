"""Following a ring through a sequence: ``RingTracker`` and ``track_ring``.

Each frame is measured by ``measure_ring`` from a prediction, the previous centre plus the previous
move, with the radii last found.
"""
from __future__ import annotations

from typing import Any, Callable, Iterable, List, Optional, Sequence

from qelto_tools.ring import Point, RingResult, measured

Measure = Callable[[Any, Point, float, Optional[float]], RingResult]


class RingTracker:
    """Follows a ring through a sequence: each frame is measured from a prediction, the previous
    centre plus the previous move, with the radii last found; when that gives no "ok" ring (a
    random walk turned), from the previous centre itself. Results that are not "ok" do not steer
    the prediction, which moves on by the last move."""

    def __init__(self, center: Sequence[float], radius: float, inner_radius: Optional[float] = None):
        self.center: Point = (float(center[0]), float(center[1]))
        self.radius, self.inner_radius = float(radius), inner_radius
        self.velocity: Point = (0.0, 0.0)
        self.found: Optional[Point] = None

    def follow(self, frame: Any, measure: Measure) -> RingResult:
        """The next frame's ring, by ``measure(frame, center, radius, inner_radius)``; sets its
        ``move`` and predicts the frame after it."""
        starts = [self.center]
        if self.found is not None and self.found != self.center:
            starts.append(self.found)
        for start in starts:
            result = measure(frame, start, self.radius, self.inner_radius)
            if result.ok:
                break
        self._update(result)
        return result

    def skip(self) -> None:
        """A frame that could not even be read: the prediction moves on by the last move."""
        self._update(RingResult())

    def _update(self, result: RingResult) -> None:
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
               inner_radius: Optional[float] = None, **options: Any) -> List[RingResult]:
    """``measure_ring`` on every frame of a sequence (a 3-D array, first axis time, or any iterable
    of 2-D frames), each starting from a prediction: the previous centre plus the previous move.

    A frame that cannot be measured gets a result with status "error" and its reason, and the
    others go on. Each result's ``move`` is the centre's move from the last "ok" frame. Options are
    those of ``measure_ring``.
    """
    tracker = RingTracker(center, radius, inner_radius)

    def measure(frame: Any, start: Point, size: float, lumen: Optional[float]) -> RingResult:
        return measured(frame, start, size, lumen, options)

    return [tracker.follow(frame, measure) for frame in frames]
