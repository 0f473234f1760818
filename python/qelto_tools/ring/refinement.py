"""Refinement: the level set's zero lines moved along their normals onto the strongest edge of the
right polarity in the lightly smoothed frame, at sub-pixel precision."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np

from qelto_tools.ring.geometry import Point, area_centroid, distance_to, outward_normals, resampled, smoothed, square

#: Gaussian width (pixels) of the smoothing of the frame whose edges the lines move onto.
REFINE_SIGMA = 1.25
#: How far along its normal each contour point may move in the refinement's first pass, and in
#: each of its polishing passes (pixels). A wider or one-sided first reach picked up more false
#: edges in speckle than it gained across elliptical rings.
REFINE_REACH = 3.5
POLISH_REACH = 1.5
POLISH_PASSES = 2
#: Smoothing of a line along itself before each refinement pass (points, 0.7 px apart).
LINE_SMOOTHING = 4.0
#: The lumen's line reaches inward in its first pass up to this share of the way across the lumen
#: (at most DEEP_REACH pixels): the level set's inner line starts at one depth all round the
#: outer one, so beside an eccentric lumen's thick side it can stop far outside the lumen's edge.
DEEP_SHARE = 0.4
DEEP_REACH = 12.0
#: Neighbouring normals' edge responses are averaged along the line (Gaussian, in points 0.7 px
#: apart) before each point picks its edge, so that a grain of noise must span that much of the line
#: to pull it. The width follows the edge's jitter J (the robust scatter of the points' own picks
#: about their running median): ALONG_BASE * (J / JITTER_REF)^2 within ALONG_RANGE, since averaging
#: n responses divides their noise by sqrt(n). Clean edges jitter by 0.1-0.2 px and keep a narrow
#: average that follows lobes; speckle jitters by 0.25-0.5 px and gets a wide one.
ALONG_BASE = 3.0
JITTER_REF = 0.12
ALONG_RANGE = (3.0, 15.0)
#: A line whose first pass averaged over NOISY_ALONG points or more (jitter above 0.2 px: speckle)
#: still bulges into grains that touch the wall; it is replaced by a robust fit of its harmonics up
#: to NOISY_HARMONICS. On the benchmark's speckled phantoms, orders 3, 4, 5 and no fit gave wall Dice
#: medians 0.955, 0.943, 0.945 and 0.940 (seeds 0, 11, 23); clean lines, lobed ones included, are
#: never fitted.
NOISY_ALONG = 8.0
NOISY_HARMONICS = 3


@dataclass
class Gradient:
    """The lightly smoothed frame's gradient on a square around the ring."""

    rows: np.ndarray
    cols: np.ndarray
    origin: Tuple[int, int]

    @classmethod
    def around(cls, frame: np.ndarray, center: Point, half: int) -> "Gradient":
        top, left = int(round(center[0])) - half, int(round(center[1])) - half
        local = smoothed(square(frame, top, left, 2 * half + 1), REFINE_SIGMA)
        rows, cols = np.gradient(local)
        return cls(rows, cols, (top, left))

    def along(self, points: np.ndarray, normals: np.ndarray) -> np.ndarray:
        """The derivative along ``normals`` at ``points`` (any leading shape, last axis row, col)."""
        from scipy.ndimage import map_coordinates

        where = [points[..., 0] - self.origin[0], points[..., 1] - self.origin[1]]
        return (map_coordinates(self.rows, where, order=1, mode="nearest") * normals[..., 0]
                + map_coordinates(self.cols, where, order=1, mode="nearest") * normals[..., 1])


def _circular_smooth(values: np.ndarray, width: int) -> np.ndarray:
    from scipy.ndimage import median_filter, uniform_filter1d

    return uniform_filter1d(median_filter(values, size=width, mode="wrap"), 3, mode="wrap")


def refine_line(polygon: np.ndarray, gradient: Gradient, polarity: float, outward_rises: bool,
                scale: float = 1.0, deep: bool = False,
                other: Optional[np.ndarray] = None) -> Tuple[np.ndarray, float]:
    """The closed polygon moved along its normals onto the image's edge, at sub-pixel precision, and
    the share of its points where that edge stands out.

    Each point moves to the strongest derivative of the smoothed frame along its outward normal with
    the edge's sign: grey rising outward at the lumen's edge of a bright wall, falling at its outer
    edge (the reverse for a dark wall). Points where no such edge stands out take the move of their
    neighbours, and the moves are smoothed along the line. Shorter passes then polish the line, which
    also brings in lines that started farther off (across an elliptical ring, which its start circle
    encloses). The reaches grow with ``scale``, the frame pixels per pixel of the level set, as the
    level set's own offsets from the edges do.

    ``deep``: the lumen's line, whose first pass reaches DEEP_SHARE of the way across the lumen.
    ``other``: the ring's other line (closed). On a noisy line (NOISY_ALONG) the first pass reaches
    across the wall up to a pixel short of it (at most DEEP_REACH): inward for the outer line,
    outward for the lumen's. A level set stalled on speckle beside the wall can stop several pixels
    off its edge, while no edge of either edge's sign lies inside an even wall. Clean lines keep the
    plain reach: a wall shaded from one side to the other (a halo) has edges of both signs in it.

    Each pass averages the edge responses along the line over a width set by the edge's jitter;
    a line that needed a wide average is fitted by its low harmonics at the end (NOISY_ALONG).
    """
    support, noisy = 0.0, False
    from scipy.ndimage import gaussian_filter1d

    for first, reach in [(True, REFINE_REACH * scale)] + [(False, POLISH_REACH * scale)] * POLISH_PASSES:
        # Kinks of the line would turn its normals askew; the edge search undoes the smoothing's
        # own small shift.
        points = gaussian_filter1d(resampled(polygon), LINE_SMOOTHING, axis=0, mode="wrap")
        normals = outward_normals(points)
        inward = None
        if first and deep:
            across = distance_to(np.vstack([points, points[:1]]), points - 0.01 * normals, -normals)
            inward = np.clip(np.nan_to_num(DEEP_SHARE * across, nan=reach), reach, DEEP_REACH * scale)
        profiles = _EdgeProfiles.along_normals(points, normals, gradient, polarity, outward_rises, reach, inward)
        along = float(np.clip(ALONG_BASE * (edge_jitter(*profiles.picks()) / JITTER_REF) ** 2, *ALONG_RANGE))
        if first:
            noisy = along >= NOISY_ALONG
            if noisy and other is not None:
                # Up to a pixel short of the other line, through the wall between them.
                across = distance_to(other, points, normals if deep else -normals) - 1.0
                wall = np.clip(np.nan_to_num(across, nan=reach), reach, DEEP_REACH * scale)
                inward, outward = (inward, wall) if deep else (wall, None)
                profiles = _EdgeProfiles.along_normals(points, normals, gradient, polarity, outward_rises, reach,
                                                       inward, outward)
        move, good = profiles.picks(along)
        support = float(np.count_nonzero(good)) / len(points)
        if support < 0.25:
            break
        index = np.arange(len(points))
        move = _circular_smooth(np.interp(index, index[good], move[good], period=len(points)), 7)
        refined = points + move[:, None] * normals
        polygon = np.vstack([refined, refined[:1]])
        if np.median(np.abs(move)) < 0.1:
            break
    if noisy:
        polygon = harmonic_fit(polygon, NOISY_HARMONICS)
    return polygon, support


def harmonic_fit(polygon: np.ndarray, order: int) -> np.ndarray:
    """The closed line's distance from its centroid fitted by harmonics up to ``order`` (Tukey's
    biweight, so that grains the line bulged into weigh nothing); the line unchanged where it is not
    star-shaped about its centroid."""
    points = resampled(polygon)
    _, center = area_centroid(np.vstack([points, points[:1]]))
    offset = points - np.asarray(center)
    theta = np.arctan2(offset[:, 0], offset[:, 1])
    steps = np.angle(np.exp(1j * np.diff(np.concatenate([theta, theta[:1]]))))
    if not ((steps > 0).all() or (steps < 0).all()):
        return polygon
    radius = np.hypot(*offset.T)
    design = np.column_stack([np.ones_like(theta)]
                             + [f(k * theta) for k in range(1, order + 1) for f in (np.cos, np.sin)])
    weight = np.ones_like(theta)
    for _ in range(10):
        coef = np.linalg.lstsq(design * weight[:, None], radius * weight, rcond=None)[0]
        residual = radius - design @ coef
        spread = max(1.4826 * np.median(np.abs(residual)), 0.05)
        u = residual / (4.685 * spread)
        weight = np.sqrt(np.where(np.abs(u) < 1, (1 - u * u) ** 2, 0.0))
    radius = design @ coef
    line = np.asarray(center) + radius[:, None] * np.column_stack([np.sin(theta), np.cos(theta)])
    return np.vstack([line, line[:1]])


def edge_jitter(move: np.ndarray, good: np.ndarray) -> float:
    """The robust scatter (pixels) of the points' edge picks about their running median along the line."""
    from scipy.ndimage import median_filter

    if np.count_nonzero(good) < 8:
        return 0.0
    index = np.arange(len(move))
    filled = np.interp(index, index[good], move[good], period=len(move))
    return float(1.4826 * np.median(np.abs(filled - median_filter(filled, size=15, mode="wrap"))[good]))


@dataclass
class _EdgeProfiles:
    """The smoothed frame's derivative along each point's outward normal, in the edge's sign, at
    ``offsets`` (0.25 px apart); each point searches columns ``first`` to ``last``."""

    offsets: np.ndarray
    response: np.ndarray   #: points x offsets
    first: np.ndarray
    last: np.ndarray

    @classmethod
    def along_normals(cls, points: np.ndarray, normals: np.ndarray, gradient: Gradient, polarity: float,
                      outward_rises: bool, reach: float, inward: Optional[np.ndarray] = None,
                      outward: Optional[np.ndarray] = None) -> "_EdgeProfiles":
        """Within ``reach`` either way, or per point ``inward`` / ``outward``."""
        inward = np.full(len(points), reach) if inward is None else inward
        outward = np.full(len(points), reach) if outward is None else outward
        offsets = np.arange(-float(inward.max()), float(outward.max()) + 1e-9, 0.25)
        samples = points[:, None, :] + offsets[None, :, None] * normals[:, None, :]
        response = gradient.along(samples, np.broadcast_to(normals[:, None, :], samples.shape))
        response *= polarity if outward_rises else -polarity
        return cls(offsets, response, np.searchsorted(offsets, -inward - 1e-9),
                   np.searchsorted(offsets, outward + 1e-9) - 1)

    def picks(self, along: float = 0.0) -> Tuple[np.ndarray, np.ndarray]:
        """Per point, the move along the outward normal onto the strongest edge of the right sign,
        and whether that edge stands out (a peak inside the reach, at least 0.3 x the median peak);
        the responses averaged over ``along`` points of the line first."""
        response = self.response
        if along > 0:
            from scipy.ndimage import gaussian_filter1d

            response = gaussian_filter1d(response, along, axis=0, mode="wrap")
        first, last = self.first, self.last
        column = np.arange(len(self.offsets))[None, :]
        response = np.where((column >= first[:, None]) & (column <= last[:, None]), response, -np.inf)
        rows = np.arange(len(response))
        best = np.argmax(response, axis=1)
        peak = response[rows, best]
        inside = (best > first) & (best < last)
        # Parabola through the peak and its two neighbours for the sub-sample position.
        left, mid, right = (response[rows, np.clip(best + d, first, last)] for d in (-1, 0, 1))
        curvature = left - 2 * mid + right
        delta = np.where(inside & (curvature < 0), 0.5 * (left - right) / np.where(curvature < 0, curvature, -1.0), 0.0)
        move = self.offsets[best] + np.clip(delta, -0.5, 0.5) * 0.25
        good = inside & (peak > 0)
        if good.any():
            good &= peak >= 0.3 * np.median(peak[good])
        return move, good


@dataclass
class EdgeEvidence:
    """Where the image's edge lies about a finished line: at each of its evenly spaced points, the
    offset along the outward normal to the strongest edge of the right sign, and whether that edge
    stands out there. The standard errors come from it."""

    points: np.ndarray    #: N x 2 (row, col), evenly spaced along the line (open: last != first)
    offsets: np.ndarray   #: N, pixels along the outward normal
    good: np.ndarray      #: N bool


def edge_evidence(polygon: np.ndarray, gradient: Gradient, polarity: float, outward_rises: bool,
                  scale: float = 1.0) -> EdgeEvidence:
    """The edges about ``polygon`` as the refinement's polishing passes search them (same reach)."""
    points = resampled(polygon)
    offsets, good = _EdgeProfiles.along_normals(points, outward_normals(points), gradient, polarity, outward_rises,
                                                POLISH_REACH * scale).picks()
    return EdgeEvidence(points, offsets, good)
