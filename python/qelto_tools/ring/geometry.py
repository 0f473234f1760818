"""Geometry shared by the steps: squares cut from the frame (reflected at its border), their block
means, samples along rays, smoothing, and closed polygons' areas, centroids, normals and radii."""
from __future__ import annotations

from typing import Any, Optional, Tuple

import numpy as np

Point = Tuple[float, float]


def reflected(index: np.ndarray, size: int) -> np.ndarray:
    """Indices past either end of 0..size-1 mirrored back inside, as often as it takes."""
    if size == 1:
        return np.zeros_like(index)
    period = 2 * (size - 1)
    index = np.mod(index, period)
    return np.where(index >= size, period - index, index)


def square(frame: np.ndarray, top: int, left: int, side: int) -> np.ndarray:
    """Rows top..top+side-1 and columns left..left+side-1 of the frame, reflected where they leave it."""
    rows = reflected(np.arange(top, top + side), frame.shape[0])
    cols = reflected(np.arange(left, left + side), frame.shape[1])
    return frame[np.ix_(rows, cols)]


def upsampled(image: np.ndarray, m: int) -> np.ndarray:
    """The image linearly interpolated onto a grid m times as fine each way: sample (a, b) lies at
    pixel ((a - (m - 1) / 2) / m, (b - (m - 1) / 2) / m), so m x m samples share each pixel (edge
    values beyond the image)."""
    from scipy.ndimage import map_coordinates

    rows, cols = ((np.arange(size * m) - (m - 1) / 2.0) / m for size in image.shape)
    return map_coordinates(image, np.meshgrid(rows, cols, indexing="ij"), order=1, mode="nearest")


def block_means(image: np.ndarray, k: int) -> np.ndarray:
    """Means of k x k blocks of the image (the rows and columns past the last whole block dropped):
    block (a, b) covers pixels k a .. k a + k - 1, so its centre lies (k - 1) / 2 beyond pixel k a."""
    rows, cols = image.shape[0] // k * k, image.shape[1] // k * k
    return image[:rows, :cols].reshape(rows // k, k, cols // k, k).mean(axis=(1, 3))


def on_rays(image: np.ndarray, center: Any, angles: np.ndarray, radii: np.ndarray) -> np.ndarray:
    """The image (linearly interpolated, edge values beyond it) at ``radii`` along rays from
    ``center`` (row, col) in the directions ``angles``: one row per ray. ``radii`` is one list for
    every ray, or one row per ray."""
    from scipy.ndimage import map_coordinates

    radii = np.broadcast_to(radii, (len(angles), np.shape(radii)[-1]))
    rows = center[0] + radii * np.sin(angles)[:, None]
    cols = center[1] + radii * np.cos(angles)[:, None]
    return map_coordinates(image, [rows, cols], order=1, mode="nearest")


def smoothed(image: np.ndarray, sigma: float) -> np.ndarray:
    from scipy.ndimage import gaussian_filter

    return gaussian_filter(image, sigma, mode="nearest")


def area_centroid(polygon: np.ndarray) -> Tuple[float, Point]:
    """Unsigned area and centroid (row, col) of a closed polygon (first point == last)."""
    y, x = polygon[:, 0], polygon[:, 1]
    cross = x[:-1] * y[1:] - x[1:] * y[:-1]
    signed = 0.5 * cross.sum()
    if signed == 0:
        return 0.0, (float(y.mean()), float(x.mean()))
    cy = ((y[:-1] + y[1:]) * cross).sum() / (6.0 * signed)
    cx = ((x[:-1] + x[1:]) * cross).sum() / (6.0 * signed)
    return abs(float(signed)), (float(cy), float(cx))


def contains(polygon: np.ndarray, point: Point) -> bool:
    from skimage.measure import points_in_poly

    return bool(points_in_poly(np.array([point]), polygon)[0])


def resampled(polygon: np.ndarray, spacing: float = 0.7) -> np.ndarray:
    """The closed polygon with its points evenly spaced along its length (open: last != first)."""
    steps = np.hypot(*np.diff(polygon, axis=0).T)
    length = np.concatenate([[0.0], np.cumsum(steps)])
    count = max(24, int(np.ceil(length[-1] / spacing)))
    at = np.linspace(0.0, length[-1], count, endpoint=False)
    return np.column_stack([np.interp(at, length, polygon[:, 0]), np.interp(at, length, polygon[:, 1])])


def outward_normals(points: np.ndarray) -> np.ndarray:
    tangent = np.roll(points, -1, axis=0) - np.roll(points, 1, axis=0)
    normals = np.column_stack([tangent[:, 1], -tangent[:, 0]])
    normals /= np.maximum(np.hypot(*normals.T), 1e-12)[:, None]
    _, centroid = area_centroid(np.vstack([points, points[:1]]))
    return -normals if np.sum((points - centroid) * normals) < 0 else normals


def radius_along(polygon: np.ndarray, center: np.ndarray, angles: np.ndarray) -> np.ndarray:
    """The polygon's distance from ``center`` in each direction of ``angles`` (a star-shaped line)."""
    offset = polygon - center
    theta = np.arctan2(offset[:, 0], offset[:, 1])
    order = np.argsort(theta)
    return np.interp(angles, theta[order], np.hypot(*offset.T)[order], period=2 * np.pi)


def distance_along(polygon: np.ndarray, start: Any, angles: np.ndarray) -> np.ndarray:
    """Distance from ``start`` (row, col) to where the ray in each direction of ``angles`` first
    crosses the closed polygon (first point == last); NaN for a ray that never does. Exact on the
    polygon's segments, so it holds for lines that are not star-shaped about ``start``."""
    start = np.asarray(start, float)
    directions = np.column_stack([np.sin(angles), np.cos(angles)])
    segment = _star_segments(polygon, start, angles)
    if segment is None:
        return distance_to(polygon, np.broadcast_to(start, directions.shape), directions)
    # A line whose angle about ``start`` turns one way once round: each ray crosses one segment,
    # found by its angle, and is solved as ``distance_to`` solves it.
    a = polygon[segment] - start
    e = polygon[segment + 1] - polygon[segment]
    d = directions
    denom = d[:, 0] * e[:, 1] - d[:, 1] * e[:, 0]
    across = a[:, 0] * e[:, 1] - a[:, 1] * e[:, 0]
    along = a[:, 0] * d[:, 1] - a[:, 1] * d[:, 0]
    with np.errstate(divide="ignore", invalid="ignore"):
        t, u = across / denom, along / denom
    hit = (denom != 0) & (u >= 0) & (u < 1) & (t > 0)
    if not hit.all():
        # A ray through a vertex, to rounding: the exact search over every segment.
        missed = ~hit
        t = t.copy()
        t[missed] = distance_to(polygon, np.broadcast_to(start, (int(missed.sum()), 2)), directions[missed])
    return t


def _star_segments(polygon: np.ndarray, start: np.ndarray, angles: np.ndarray) -> Optional[np.ndarray]:
    """For each direction of ``angles``, the segment of the closed polygon that a ray from
    ``start`` crosses, when the polygon's angle about ``start`` turns one way, once round (a line
    star-shaped about it); else None."""
    offset = polygon - start
    theta = np.arctan2(offset[:, 0], offset[:, 1])
    turn = np.mod(np.diff(theta) + np.pi, 2 * np.pi) - np.pi
    if len(turn) < 3 or not (np.all(turn > 0) or np.all(turn < 0)) or abs(abs(turn.sum()) - 2 * np.pi) > 1e-6:
        return None
    count = len(turn)
    if turn[0] < 0:
        # Walk the polygon backwards: segment k of the reversed line is segment count-1-k.
        segment = _star_segments(polygon[::-1], start, angles)
        return None if segment is None else count - 1 - segment
    unwrapped = theta[0] + np.concatenate([[0.0], np.cumsum(turn)])
    phi = theta[0] + np.mod(np.asarray(angles, float) - theta[0], 2 * np.pi)
    return np.clip(np.searchsorted(unwrapped, phi, side="right") - 1, 0, count - 1)


def distance_to(polygon: np.ndarray, starts: np.ndarray, directions: np.ndarray) -> np.ndarray:
    """Per ray (``starts`` and unit ``directions``, N x 2 each), the distance to where it first crosses
    the closed polygon (first point == last); NaN where it never does."""
    a = polygon[None, :-1] - starts[:, None, :]
    e = polygon[None, 1:] - polygon[None, :-1]
    d = directions[:, None, :]
    # start + t d = vertex + u e, solved with 2-D cross products: t = (a x e) / (d x e), u = (a x d) / (d x e).
    denom = d[..., 0] * e[..., 1] - d[..., 1] * e[..., 0]
    across = a[..., 0] * e[..., 1] - a[..., 1] * e[..., 0]
    along = a[..., 0] * d[..., 1] - a[..., 1] * d[..., 0]
    with np.errstate(divide="ignore", invalid="ignore"):
        t, u = across / denom, along / denom
    hit = (denom != 0) & (u >= 0) & (u < 1) & (t > 0)
    nearest = np.where(hit, t, np.inf).min(axis=1)
    return np.where(np.isfinite(nearest), nearest, np.nan)
