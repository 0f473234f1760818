"""Refinement: the level set's zero lines moved along their normals onto the strongest edge of the
right polarity in the lightly smoothed frame, at sub-pixel precision."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np

from qelto_tools.ring.geometry import Point, distance_to, outward_normals, resampled, smoothed, square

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
                scale: float = 1.0, deep: bool = False) -> Tuple[np.ndarray, float]:
    """The closed polygon moved along its normals onto the image's edge, at sub-pixel precision, and
    the share of its points where that edge stands out.

    Each point moves to the strongest derivative of the smoothed frame along its outward normal with
    the edge's sign: grey rising outward at the lumen's edge of a bright wall, falling at its outer
    edge (the reverse for a dark wall). Points where no such edge stands out take the move of their
    neighbours, and the moves are smoothed along the line. Shorter passes then polish the line, which
    also brings in lines that started farther off (across an elliptical ring, which its start circle
    encloses). The reaches grow with ``scale``, the frame pixels per pixel of the level set, as the
    level set's own offsets from the edges do.
    """
    support = 0.0
    from scipy.ndimage import gaussian_filter1d

    for first, reach in [(True, REFINE_REACH * scale)] + [(False, POLISH_REACH * scale)] * POLISH_PASSES:
        # Kinks of the line would turn its normals askew; the edge search undoes the smoothing's
        # own small shift.
        points = gaussian_filter1d(resampled(polygon), LINE_SMOOTHING, axis=0, mode="wrap")
        inward = None
        if first and deep:
            normals = outward_normals(points)
            across = distance_to(np.vstack([points, points[:1]]), points - 0.01 * normals, -normals)
            inward = np.clip(np.nan_to_num(DEEP_SHARE * across, nan=reach), reach, DEEP_REACH * scale)
        move, good = _edge_moves(points, gradient, polarity, outward_rises, reach, inward)
        support = float(np.count_nonzero(good)) / len(points)
        if support < 0.25:
            break
        normals = outward_normals(points)
        index = np.arange(len(points))
        move = _circular_smooth(np.interp(index, index[good], move[good], period=len(points)), 7)
        refined = points + move[:, None] * normals
        polygon = np.vstack([refined, refined[:1]])
        if np.median(np.abs(move)) < 0.1:
            break
    return polygon, support


def _edge_moves(points: np.ndarray, gradient: Gradient, polarity: float, outward_rises: bool,
                reach: float, inward: Optional[np.ndarray] = None) -> Tuple[np.ndarray, np.ndarray]:
    """Per point, the move along the outward normal (within ``reach`` either way) onto the strongest
    edge of the right sign, and whether that edge stands out (a peak inside the reach, at least
    0.3 x the median peak)."""
    normals = outward_normals(points)
    deepest = reach if inward is None else float(inward.max())
    offsets = np.arange(-deepest, reach + 1e-9, 0.25)
    samples = points[:, None, :] + offsets[None, :, None] * normals[:, None, :]
    response = gradient.along(samples, np.broadcast_to(normals[:, None, :], samples.shape))
    response *= polarity if outward_rises else -polarity
    first = np.zeros(len(points), int)
    if inward is not None:
        first = np.searchsorted(offsets, -inward - 1e-9)
        response = np.where(np.arange(len(offsets))[None, :] >= first[:, None], response, -np.inf)
    rows = np.arange(len(points))
    best = np.argmax(response, axis=1)
    peak = response[rows, best]
    inside = (best > first) & (best < len(offsets) - 1)
    # Parabola through the peak and its two neighbours for the sub-sample position.
    k = np.clip(best, 1, len(offsets) - 2)
    left, mid, right = (response[rows, np.maximum(k + d, first)] for d in (-1, 0, 1))
    curvature = left - 2 * mid + right
    delta = np.where(curvature < 0, 0.5 * (left - right) / np.where(curvature < 0, curvature, -1.0), 0.0)
    move = offsets[best] + np.clip(delta, -0.5, 0.5) * 0.25 * inside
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
    offsets, good = _edge_moves(points, gradient, polarity, outward_rises, POLISH_REACH * scale)
    return EdgeEvidence(points, offsets, good)
