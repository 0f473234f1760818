"""Start placement: the ring's edges along rays from the user's circle, and robust circle fits to
them, give the centre and radii where ``level_set`` starts."""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Tuple

import numpy as np

from qelto_tools.ring.geometry import Point, on_rays, smoothed, square

if TYPE_CHECKING:
    from qelto_tools.ring.result import RingResult

#: Gaussian width (pixels) of the smoothing the rays see, and the number of rays.
PLACEMENT_SIGMA = 1.5
RAYS = 96

#: The advice where no ring is found, for the API and the command alike.
#: The outer edge along a ray is the first peak of its slope that reaches this share of the ray's
#: strongest: beyond a dark wall, speckle on the bright background has stronger slopes.
FIRST_EDGE = 0.6
PLACE_CIRCLE = "place the circle on the ring (center and radius: --center, --radius)"


@dataclass(frozen=True)
class RingEstimate:
    """The ring near the user's circle, from radial profiles: where ``level_set`` starts."""

    center: Point
    outer_radius: float    #: robust circle fit to the outer edge
    inner_radius: float    #: the same for the lumen's edge
    outer_reach: float     #: distance from the centre within which nearly all of the outer edge lies
    inner_reach: float     #: the same for the lumen's edge
    polarity: float        #: +1 when the wall is brighter than its surroundings, -1 when darker


def _fit_circle(points: np.ndarray, weights: np.ndarray) -> Tuple[np.ndarray, float, np.ndarray]:
    """Weighted algebraic circle fit with outliers dropped: centre (row, col), radius, inliers."""
    keep = np.ones(len(points), bool)
    center, radius = points.mean(axis=0), 0.0
    for _ in range(4):
        p, w = points[keep], weights[keep]
        if len(p) < 5:
            break
        # x^2 + y^2 = 2 a x + 2 b y + c, solved by weighted least squares.
        design = np.column_stack([2 * p[:, 0], 2 * p[:, 1], np.ones(len(p))])
        target = (p * p).sum(axis=1)
        sw = np.sqrt(w)
        solution, *_ = np.linalg.lstsq(design * sw[:, None], target * sw, rcond=None)
        center = solution[:2]
        radius = float(np.sqrt(max(solution[2] + center @ center, 0.0)))
        residual = np.abs(np.hypot(*(points - center).T) - radius)
        spread = 1.4826 * np.median(residual[keep])
        keep = residual <= max(1.0, 3.0 * spread)
    return center, radius, keep


def _first_strong(values: np.ndarray) -> np.ndarray:
    """Per row, the first local peak that reaches FIRST_EDGE of the row's largest value: the ring's
    own outer edge, not a stronger grain of speckle beyond it."""
    peak = values.max(axis=1, keepdims=True)
    local = np.zeros(values.shape, bool)
    local[:, 1:-1] = (values[:, 1:-1] >= values[:, :-2]) & (values[:, 1:-1] >= values[:, 2:])
    strong = local & (values >= FIRST_EDGE * peak) & np.isfinite(values)
    return np.where(strong.any(axis=1), np.argmax(strong, axis=1), np.argmax(values, axis=1))


def estimate_ring(frame: np.ndarray, center: Point, radius: float,
                  inner_radius: Optional[float] = None, polarity: float = 0.0, wall_share: float = 0.0) -> RingEstimate:
    """Where the ring's outer and lumen edges lie near the circle of ``radius`` around ``center``.

    The radius may be off by a third and the centre by a quarter of the radius. ``polarity`` +1 or
    -1 fixes whether the wall is brighter or darker than its surroundings; 0 lets the rays decide.
    ``wall_share`` > 0: the lumen's edge is found first on each ray, and the outer edge within that
    share of the radius beyond it (for rings whose lumen's edge is far the strongest).
    ``ValueError`` when no ring edge is found along the rays.
    """
    reach = 1.45 * radius + 8.0
    half = int(np.ceil(reach + 3 * PLACEMENT_SIGMA + 2))
    top, left = int(round(center[0])) - half, int(round(center[1])) - half
    local = smoothed(square(frame, top, left, 2 * half + 1), max(PLACEMENT_SIGMA, radius / 25.0))
    step = 0.5
    radii = np.arange(0.0, reach, step)
    angles = np.linspace(0.0, 2 * np.pi, RAYS, endpoint=False)
    directions = np.column_stack([np.sin(angles), np.cos(angles)])
    here = np.array(center, float) - (top, left)
    outer_lo, outer_hi = max(2.0, 0.6 * radius - 5.0), 1.3 * radius + 6.0
    for _ in range(3):
        profiles = on_rays(local, here, angles, radii)
        slope = np.gradient(profiles, step, axis=1)
        outer_band = (radii >= outer_lo) & (radii <= outer_hi)
        best = None
        for sign in ((polarity,) if polarity else (1.0, -1.0)):
            lumen_band = np.ones((RAYS, len(radii)), bool)
            if inner_radius is not None:
                lumen_band &= (radii[None, :] >= 0.5 * inner_radius) & (radii[None, :] <= 1.5 * inner_radius)
            if wall_share:
                # The lumen's edge first, the strongest of the ring; the outer edge within the
                # thickest wall beyond it.
                rising = np.where(lumen_band & (radii[None, :] >= 1.0) & (radii[None, :] <= outer_hi - 2.0),
                                  sign * slope, -np.inf)
                inner_at = np.argmax(rising, axis=1)
                lumen_at = radii[inner_at][:, None]
                beyond = outer_band[None, :] & (radii[None, :] >= lumen_at + 1.0) & (radii[None, :] <= lumen_at + wall_share * radius)
                falling = np.where(beyond, -sign * slope, -np.inf)
                outer_at = _first_strong(falling)
            else:
                falling = np.where(outer_band, -sign * slope, -np.inf)
                outer_at = _first_strong(falling)
                inner_band = lumen_band & (radii[None, :] >= 1.0) & (radii[None, :] <= radii[outer_at][:, None] - 2.0)
                rising = np.where(inner_band, sign * slope, -np.inf)
                inner_at = np.argmax(rising, axis=1)
            outer_strength = falling[np.arange(RAYS), outer_at]
            inner_strength = rising[np.arange(RAYS), inner_at]
            score = np.median(np.maximum(outer_strength, 0)) + np.median(np.maximum(inner_strength, 0))
            if best is None or score > best[0]:
                best = (score, sign, outer_at, outer_strength, inner_at, inner_strength)
        assert best is not None
        score, polarity, outer_at, outer_strength, inner_at, inner_strength = best
        if not score > 0:
            raise ValueError(f"no ring edge found near the circle; {PLACE_CIRCLE}")
        outer_points = here + radii[outer_at][:, None] * directions
        inner_points = here + radii[inner_at][:, None] * directions
        outer_center, outer_r, outer_keep = _fit_circle(outer_points, np.maximum(outer_strength, 1e-12))
        moved = float(np.hypot(*(outer_center - here)))
        here = outer_center
        if moved < 0.25:
            break
    valid = np.isfinite(inner_strength) & (inner_strength > 0)
    if not (outer_r > 1.0 and np.count_nonzero(valid) >= 5):
        raise ValueError(f"no ring edge found near the circle; {PLACE_CIRCLE}")
    _, inner_r, inner_keep = _fit_circle(inner_points[valid], inner_strength[valid])
    outer_dist = np.hypot(*(outer_points[outer_keep] - here).T)
    inner_dist = np.hypot(*(inner_points[valid][inner_keep] - here).T)
    inner_r = min(inner_r, outer_r - 1.0)
    return RingEstimate(center=(float(here[0] + top), float(here[1] + left)), outer_radius=outer_r,
                        inner_radius=max(inner_r, 0.5),
                        outer_reach=float(max(np.percentile(outer_dist, 95), outer_r)),
                        inner_reach=float(min(max(np.percentile(inner_dist, 95), inner_r), outer_r - 1.0)),
                        polarity=polarity)


def placed_start(frame: np.ndarray, center: Point, radius: float, inner_radius: Optional[float],
                 polarity: float = 0.0, wall_share: float = 0.0) -> RingEstimate:
    """``estimate_ring``, refused when its edges centre too far from the user's circle to be its ring."""
    placed = estimate_ring(frame, center, radius, inner_radius, polarity, wall_share)
    off = float(np.hypot(placed.center[0] - center[0], placed.center[1] - center[1]))
    if off > 0.5 * radius + 5.0:
        raise ValueError(f"no ring found near the circle: the edges along the rays centre {off:.1f} px "
                         f"away from it; {PLACE_CIRCLE}")
    return placed


def estimate_from(result: RingResult, placed: RingEstimate) -> RingEstimate:
    """The next round's start: the centre found, with the edges placed from the rays (measured
    around the first centre, so their reach grows by the centre's move)."""
    assert result.center is not None
    moved = float(np.hypot(result.center[0] - placed.center[0], result.center[1] - placed.center[1]))
    return dataclasses.replace(placed, center=result.center, outer_reach=placed.outer_reach + moved,
                               inner_reach=min(placed.inner_reach + moved, placed.outer_radius - 1.0))
