"""The ``level_set`` run: the crop it runs on (kept in its stable range), where its contours start,
and its zero lines back in frame coordinates."""
from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Tuple

import numpy as np

from qelto_tools import ops
from qelto_tools.grey import GreyMap
from qelto_tools.ring.crop_grey import denoised, edge_weights
from qelto_tools.ring.geometry import Point, area_centroid, block_means, contains, square
from qelto_tools.ring.placement import RingEstimate

#: Longest crop side given to ``level_set``; it is clean up to about 224 pixels.
MAX_CROP_SIDE = 200
#: Pixels of image kept around the level-set window inside the crop (the operation reads one).
CROP_BORDER = 4

#: How far outside the outer edge the outer contour starts (pixels).
OUTER_START_GAP = 1.0

#: Rings whose start circle is smaller than this (pixels) are upsampled by UPSAMPLE for level_set.
SMALL_RING = 14.0
UPSAMPLE = 2


@dataclass
class Lines:
    """The zero lines of one ``level_set`` run in frame coordinates, and where it ran."""

    outer: Optional[np.ndarray]
    inner: Optional[np.ndarray]
    pieces: int                    #: closed zero lines besides the outer and the inner one
    touches_border: bool
    level_set: np.ndarray
    window_offset: Point
    downsample: float
    start: Tuple[Point, float, float]


def downsample_factor(outer_start: float, block: int = 1) -> int:
    """The smallest factor at which the crop around the start circle fits MAX_CROP_SIDE, and at
    least ``block`` as long as the ring keeps SMALL_RING pixels of the crop."""
    factor = max(1, min(block, int(outer_start // SMALL_RING)))
    while 2 * (int(np.ceil(outer_start / factor + ops.WINDOW_MARGIN)) + CROP_BORDER) + 1 > MAX_CROP_SIDE:
        factor += 1
    return factor


def _closed_lines(phi: np.ndarray) -> List[np.ndarray]:
    from skimage.measure import find_contours

    return [line for line in find_contours(phi, 0.0) if len(line) > 3 and np.allclose(line[0], line[-1])]


def snapped(center: Point, scale: float) -> Tuple[int, int]:
    """The pixel of the level-set crop's grid on which a crop around ``center`` is centred: the
    frame's pixels when upsampling, blocks of ``scale`` pixels when downsampling."""
    if scale <= 1:
        return int(round(center[0])), int(round(center[1]))
    middle = (scale - 1) / 2.0
    return int(round((center[0] - middle) / scale)), int(round((center[1] - middle) / scale))


def level_set_crop(frame: np.ndarray, center: Point, outer_start: float,
                   block: int = 1) -> Tuple[np.ndarray, np.ndarray, Point, float, int]:
    """The square crop ``level_set`` runs on, centred on a pixel near ``center``: the frame's pixels
    it covers, the crop, the frame coordinates of the crop's pixel (0, 0), frame pixels per crop
    pixel, and the crop's half side. Small rings are upsampled (the lumen of a small ring spans too
    few pixels to hold a contour), large ones downsampled by the smallest factor that fits (or
    ``block``, see ``downsample_factor``)."""
    from scipy.ndimage import map_coordinates

    if outer_start < SMALL_RING:
        scale = 1.0 / UPSAMPLE
        half = int(np.ceil(outer_start / scale + ops.WINDOW_MARGIN)) + CROP_BORDER
        row_c, col_c = snapped(center, scale)
        reach = int(np.ceil(half * scale)) + 1
        covered = square(frame, row_c - reach, col_c - reach, 2 * reach + 1)
        steps = reach + scale * np.arange(-half, half + 1)
        part = map_coordinates(covered, np.meshgrid(steps, steps, indexing="ij"), order=1)
        return covered, part, (row_c - half * scale, col_c - half * scale), scale, half
    factor = downsample_factor(outer_start, block)
    half = int(np.ceil(outer_start / factor + ops.WINDOW_MARGIN)) + CROP_BORDER
    side = 2 * half + 1
    # Block means of factor x factor pixels: crop pixel (a, b) covers frame rows
    # top + factor * a ... + factor - 1, so its centre lies (factor - 1) / 2 further on.
    middle = (factor - 1) / 2.0
    row_c, col_c = snapped(center, factor)
    top, left = factor * (row_c - half), factor * (col_c - half)
    covered = square(frame, top, left, side * factor)
    part = block_means(covered, factor) if factor > 1 else covered
    return covered, part, (top + middle, left + middle), float(factor), half


def run_level_set(frame: np.ndarray, estimate: RingEstimate, grey: GreyMap,
                   weights: Optional[Tuple[float, float]], inner_gap: float, block: int = 1) -> Tuple[Lines, str]:
    """``level_set`` on the crop about the estimate (on blocks of at least ``block`` pixels, see
    ``downsample_factor``), its zero lines in frame coordinates, and how its grey values were mapped."""
    # The gaps are in pixels of the level set's crop: wider in the frame when it is downsampled.
    grow = downsample_factor(estimate.outer_reach + OUTER_START_GAP, block)
    outer_start = estimate.outer_reach + OUTER_START_GAP * grow
    inner_start = min(estimate.inner_reach + inner_gap * grow, 0.5 * (estimate.inner_radius + estimate.outer_radius))
    covered, part, offset, scale, half = level_set_crop(frame, estimate.center, outer_start, block)
    bounds = grey.bounds(covered)
    part = denoised(grey.apply(part, bounds))
    if bounds is None and part.min() < -0.5:
        raise ValueError("level_set needs non-negative grey values and this crop has negative ones; "
                         "map them with grey 'auto' or a range 'LO:HI' (--grey)")
    radius = outer_start / scale
    shift = (outer_start - inner_start) / scale
    if weights is None:
        weights = edge_weights(part, (estimate.outer_radius / scale, estimate.inner_radius / scale))
    try:
        phi = ops.operation("level_set")(part, radius, radius - shift, half, half, weights[0], weights[1])
        if not np.isfinite(phi).all():
            raise ops.NonFiniteResult("its result is not finite")
    except ops.NonFiniteResult:
        raise ops.NonFiniteResult(f"level_set diverged on the crop around the circle (grey {grey.describe(bounds)}); "
                                  f"map the grey values onto 0..200 with grey 'auto' (--grey auto)") from None
    window = ops.Region.around(radius, half, half)
    span = window.span + 1
    # Distances in units of the crop's spacing, 1 / side, to frame pixels.
    phi_window = phi[window.top:window.top + span, window.left:window.left + span] * ((2 * half + 1) * scale)
    window_offset = (offset[0] + window.top * scale, offset[1] + window.left * scale)
    lines = [np.add(window_offset, line * scale) for line in _closed_lines(phi_window)]
    areas = [area_centroid(line)[0] for line in lines]
    order = np.argsort(areas)[::-1]
    outer = lines[order[0]] if lines else None
    inner, pieces = None, 0
    for k in order[1:]:
        inside = outer is not None and contains(outer, tuple(lines[k][0]))
        if inner is None and inside and areas[k] > 0.5:
            inner = lines[k]
        elif areas[k] > 1.0:
            pieces += 1
    # A zero line running into the window's edge is open; the window's outermost ring of values is
    # where an unfinished contour shows.
    touches = bool((phi_window[[0, -1], :] < 0).any() or (phi_window[:, [0, -1]] < 0).any())
    start_center = (offset[0] + half * scale, offset[1] + half * scale)
    found = Lines(outer, inner, pieces, touches, phi_window.astype(np.float32), window_offset, scale,
                   (start_center, outer_start, inner_start))
    return found, grey.describe(bounds)
