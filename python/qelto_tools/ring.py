"""A ring's outer and inner boundary, centre, radii and wall thickness, from a circle placed roughly.

``measure_ring`` does, on one frame:

1. Start placement. Rays from the circle's centre through the lightly smoothed frame give, on each
   ray, the strongest edge of the wall's outer side near the radius and of its inner side within it
   (for a wall brighter or darker than its surroundings, whichever pairs better). Robust circle fits
   to those points move the centre, and the rays are cast again from there.
2. ``level_set`` on a crop around the estimate (grey values mapped to 0..200, downsampled when the
   window would exceed the size where the operation is stable; reflected at the frame border): the
   outer contour starts just outside the outer edge and shrinks onto it, the inner one starts inside
   the wall just outside the lumen and shrinks onto the lumen's edge.
3. Refinement. The two zero lines of the level set (marching squares on its window) move along their
   normals to the strongest edge of the right polarity in the lightly smoothed frame, at sub-pixel
   precision. ``refine=False`` reports the level set's own lines.
4. The centre is the centroid of the outer contour; ``level_set`` runs again from there until the
   centre settles or the rounds run out.

``track_ring`` (in ``tracking``) does the same on every frame of a sequence.
"""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from qelto_tools import ops
from qelto_tools.grey import GreyMap, GreySetting, as_grey

Point = Tuple[float, float]

#: Longest crop side given to ``level_set``; it is clean up to about 224 pixels.
MAX_CROP_SIDE = 200
#: Pixels of image kept around the level-set window inside the crop (the operation reads one).
CROP_BORDER = 4
#: The edge indicator on the ring's weaker edge while the outer contour runs, and on the lumen's
#: edge while the inner one runs. Both are tiny: the contours start a pixel or two from their edges,
#: and the level lines inside the wall must stay where they are while the outer contour settles, or
#: the inner contour starts deep inside the lumen and vanishes (measured on the benchmark's phantoms:
#: 0.05 lost the lumen on a quarter of the frames).
OUTER_STOP = 5e-5
INNER_STOP = 2e-4
#: How far outside the outer edge the outer contour starts (pixels).
OUTER_START_GAP = 1.0
#: Rounds of ``level_set`` at most, and the centre's move below which the rounds stop (pixels).
MAX_ROUNDS = 3
CONVERGED = 0.1
#: Gaussian widths (pixels) of the smoothing for the start placement and for the refinement.
PLACEMENT_SIGMA = 1.5
REFINE_SIGMA = 1.25
#: Total-variation denoising of the crop given to ``level_set`` (weight on grey values scaled to
#: 0..1): it flattens the noise, so the edge indicator is 1 off the edges, and keeps the edges sharp.
DENOISE_WEIGHT = 0.1
#: How far along its normal each contour point may move in the refinement's first pass, and in
#: each of its polishing passes (pixels). A wider or one-sided first reach picked up more false
#: edges in speckle than it gained across elliptical rings.
REFINE_REACH = 3.5
POLISH_REACH = 1.5
POLISH_PASSES = 2
#: Smoothing of a line along itself before each refinement pass (points, 0.7 px apart).
LINE_SMOOTHING = 4.0
RAYS = 96
#: Rings whose start circle is smaller than this (pixels) are upsampled by UPSAMPLE for level_set.
SMALL_RING = 14.0
UPSAMPLE = 2
#: Where the inner contour starts outside the lumen's edge (pixels), in the order the rounds try
#: them while the inner contour vanishes.
INNER_GAPS = (2.5, 1.5, 3.5)
#: A result is suspect when its contours' radii differ from the edges found along the rays by more
#: than this (pixels, or a tenth of the outer radius), or when a clear edge lies under less than
#: MIN_SUPPORT of a contour.
DISAGREEMENT = 1.5
MIN_SUPPORT = 0.5
#: A wall that stands out by less than GAP_CONTRAST of the median sector's contrast over MAX_GAP
#: degrees or more (in sectors of 360 / GAP_SECTORS degrees) is broken open; a faded wall keeps at
#: least a sixth of its contrast.
GAP_SECTORS = 36
#: The advice where no ring is found, for the API and the command alike.
PLACE_CIRCLE = "place the circle on the ring (center and radius: --center, --radius)"
GAP_CONTRAST = 0.1
MAX_GAP = 30.0


@dataclass(frozen=True)
class RingEstimate:
    """The ring near the user's circle, from radial profiles: where ``level_set`` starts."""

    center: Point
    outer_radius: float    #: robust circle fit to the outer edge
    inner_radius: float    #: the same for the lumen's edge
    outer_reach: float     #: distance from the centre within which nearly all of the outer edge lies
    inner_reach: float     #: the same for the lumen's edge
    polarity: float        #: +1 when the wall is brighter than its surroundings, -1 when darker


@dataclass
class RingResult:
    """What :func:`measure_ring` found on one frame; lengths in frame pixels, (row, col) order.

    Attributes
    ----------
    status : str
        "ok" (the figures can be used), "suspect" (not a plausible ring; ``reason`` says why),
        "error" or "nonfinite" (:func:`track_ring` and the batches: a frame that could not be
        measured, or on which ``level_set`` diverged).
    reason : str
        Why the result is not "ok"; empty when it is.
    center : tuple of float or None
        Centroid (row, col) of the filled outer contour.
    outer_radius, inner_radius : float or None
        Equal-area radii: the radius of the disk of the outer (inner) contour's area.
    thickness : float or None
        Mean wall thickness, outer minus inner radius.
    ring_area, lumen_area : float or None
        Area between the two contours, and inside the inner one.
    perimeter : float or None
        Length of the outer contour.
    outer_contour, inner_contour : numpy.ndarray or None
        Closed polygons, N x 2 (row, col) in frame coordinates, first point == last.
    labels : numpy.ndarray or None
        uint8 of the frame's shape: 0 background, 1 wall, 2 lumen.
    level_set : numpy.ndarray or None
        float32, the window of the last level set, in frame pixels (negative on the wall).
    window_offset : tuple of float or None
        Where the level set's pixel (i, j) lies in the frame: ``window_offset + downsample * (i, j)``.
    downsample : float
        Frame pixels per level-set pixel (0.5: the crop was upsampled).
    contours : str
        "refined" or "level_set": which lines the figures come from.
    start : tuple or None
        The last start circle: centre, outer radius, inner radius.
    grey : str
        How grey values were mapped, and any colour conversion.
    level_set_calls : int
        How many times ``level_set`` ran.
    outer_support, inner_support : float or None
        Refinement: the share of the outer (inner) contour that lies on a clear edge.
    move : tuple of float or None
        :func:`track_ring`: the centre's move (rows, cols) from the last "ok" frame.
    ok : bool
        ``status == "ok"``.

    Examples
    --------
    >>> from qelto_tools import RingResult
    >>> RingResult().status, RingResult().ok
    ('error', False)
    >>> RingResult(status="ok").ok
    True
    """

    status: str = "error"           #: "ok" (the figures can be used), "suspect", "error" or "nonfinite"
    reason: str = ""                #: why the result is not "ok"
    center: Optional[Point] = None  #: centroid of the filled outer contour
    outer_radius: Optional[float] = None   #: radius of the disk of the outer contour's area
    inner_radius: Optional[float] = None   #: the same for the inner contour
    thickness: Optional[float] = None      #: mean wall thickness, outer minus inner radius
    ring_area: Optional[float] = None      #: area between the two contours
    lumen_area: Optional[float] = None     #: area inside the inner contour
    perimeter: Optional[float] = None      #: length of the outer contour
    outer_contour: Optional[np.ndarray] = None  #: closed polygon, N x 2 (row, col), first == last
    inner_contour: Optional[np.ndarray] = None
    labels: Optional[np.ndarray] = None     #: uint8 of the frame's shape: 0 background, 1 wall, 2 lumen
    level_set: Optional[np.ndarray] = None  #: float32, the window of the last level set, in frame pixels
    #: Where the level set's pixel (i, j) lies in the frame: window_offset + downsample * (i, j).
    window_offset: Optional[Point] = None
    downsample: float = 1.0        #: frame pixels per level-set pixel (0.5: the crop was upsampled)
    contours: str = ""             #: "refined" or "level_set": which lines the figures come from
    start: Optional[Tuple[Point, float, float]] = None  #: the last start circle: centre, outer, inner radius
    grey: str = ""                 #: how grey values were mapped, and any colour conversion
    level_set_calls: int = 0
    outer_support: Optional[float] = None  #: refinement: share of the outer contour on a clear edge
    inner_support: Optional[float] = None  #: the same for the inner contour
    move: Optional[Point] = None   #: ``track_ring``: the centre's move from the previous frame

    @property
    def ok(self) -> bool:
        return self.status == "ok"


# --- geometry on crops ------------------------------------------------------------------------------

def _reflected(index: np.ndarray, size: int) -> np.ndarray:
    """Indices past either end of 0..size-1 mirrored back inside, as often as it takes."""
    if size == 1:
        return np.zeros_like(index)
    period = 2 * (size - 1)
    index = np.mod(index, period)
    return np.where(index >= size, period - index, index)


def _square(frame: np.ndarray, top: int, left: int, side: int) -> np.ndarray:
    """Rows top..top+side-1 and columns left..left+side-1 of the frame, reflected where they leave it."""
    rows = _reflected(np.arange(top, top + side), frame.shape[0])
    cols = _reflected(np.arange(left, left + side), frame.shape[1])
    return frame[np.ix_(rows, cols)]


def _on_rays(image: np.ndarray, center: Any, angles: np.ndarray, radii: np.ndarray) -> np.ndarray:
    """The image (linearly interpolated, edge values beyond it) at ``radii`` along rays from
    ``center`` (row, col) in the directions ``angles``: one row per ray. ``radii`` is one list for
    every ray, or one row per ray."""
    from scipy.ndimage import map_coordinates

    radii = np.broadcast_to(radii, (len(angles), np.shape(radii)[-1]))
    rows = center[0] + radii * np.sin(angles)[:, None]
    cols = center[1] + radii * np.cos(angles)[:, None]
    return map_coordinates(image, [rows, cols], order=1, mode="nearest")


def _smoothed(image: np.ndarray, sigma: float) -> np.ndarray:
    from scipy.ndimage import gaussian_filter

    return gaussian_filter(image, sigma, mode="nearest")


def _denoised(part: np.ndarray) -> np.ndarray:
    """The crop with its noise flattened, relative to its grey range (0..200 unless grey="none")."""
    from skimage.restoration import denoise_tv_chambolle

    span = float(part.max() - part.min())
    if not span > 0:
        return part
    return denoise_tv_chambolle(part / span, weight=DENOISE_WEIGHT) * span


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


def estimate_ring(frame: np.ndarray, center: Point, radius: float,
                  inner_radius: Optional[float] = None) -> RingEstimate:
    """Where the ring's outer and lumen edges lie near the circle of ``radius`` around ``center``.

    The radius may be off by a third and the centre by a quarter of the radius. ``ValueError`` when
    no ring edge is found along the rays.
    """
    reach = 1.45 * radius + 8.0
    half = int(np.ceil(reach + 3 * PLACEMENT_SIGMA + 2))
    top, left = int(round(center[0])) - half, int(round(center[1])) - half
    local = _smoothed(_square(frame, top, left, 2 * half + 1), max(PLACEMENT_SIGMA, radius / 25.0))
    step = 0.5
    radii = np.arange(0.0, reach, step)
    angles = np.linspace(0.0, 2 * np.pi, RAYS, endpoint=False)
    directions = np.column_stack([np.sin(angles), np.cos(angles)])
    here = np.array(center, float) - (top, left)
    polarity = 0.0
    outer_lo, outer_hi = max(2.0, 0.6 * radius - 5.0), 1.3 * radius + 6.0
    for _ in range(3):
        profiles = _on_rays(local, here, angles, radii)
        slope = np.gradient(profiles, step, axis=1)
        outer_band = (radii >= outer_lo) & (radii <= outer_hi)
        best = None
        for sign in ((polarity,) if polarity else (1.0, -1.0)):
            falling = np.where(outer_band, -sign * slope, -np.inf)
            outer_at = np.argmax(falling, axis=1)
            outer_strength = falling[np.arange(RAYS), outer_at]
            rising = sign * slope
            inner_band = (radii[None, :] >= 1.0) & (radii[None, :] <= radii[outer_at][:, None] - 2.0)
            if inner_radius is not None:
                inner_band &= (radii[None, :] >= 0.5 * inner_radius) & (radii[None, :] <= 1.5 * inner_radius)
            rising = np.where(inner_band, rising, -np.inf)
            inner_at = np.argmax(rising, axis=1)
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


# --- level_set on a crop --------------------------------------------------------------------------

@dataclass
class _Lines:
    """The zero lines of one ``level_set`` run in frame coordinates, and where it ran."""

    outer: Optional[np.ndarray]
    inner: Optional[np.ndarray]
    pieces: int                    #: closed zero lines besides the outer and the inner one
    touches_border: bool
    level_set: np.ndarray
    window_offset: Point
    downsample: float
    start: Tuple[Point, float, float]


def _downsample_factor(outer_start: float) -> int:
    """The smallest factor at which the crop around the start circle fits MAX_CROP_SIDE."""
    factor = 1
    while 2 * (int(np.ceil(outer_start / factor + ops.WINDOW_MARGIN)) + CROP_BORDER) + 1 > MAX_CROP_SIDE:
        factor += 1
    return factor


def _closed_lines(phi: np.ndarray) -> List[np.ndarray]:
    from skimage.measure import find_contours

    return [line for line in find_contours(phi, 0.0) if len(line) > 3 and np.allclose(line[0], line[-1])]


def _area_centroid(polygon: np.ndarray) -> Tuple[float, Point]:
    """Unsigned area and centroid (row, col) of a closed polygon (first point == last)."""
    y, x = polygon[:, 0], polygon[:, 1]
    cross = x[:-1] * y[1:] - x[1:] * y[:-1]
    signed = 0.5 * cross.sum()
    if signed == 0:
        return 0.0, (float(y.mean()), float(x.mean()))
    cy = ((y[:-1] + y[1:]) * cross).sum() / (6.0 * signed)
    cx = ((x[:-1] + x[1:]) * cross).sum() / (6.0 * signed)
    return abs(float(signed)), (float(cy), float(cx))


def _inside(polygon: np.ndarray, point: Point) -> bool:
    from skimage.measure import points_in_poly

    return bool(points_in_poly(np.array([point]), polygon)[0])


def _equalised(part: np.ndarray) -> np.ndarray:
    """Grey values as ``level_set`` equalises them: rounded, then ceil(cdf * largest value)."""
    values = np.floor(part + 0.5).astype(np.int64)
    top = int(values.max())
    cdf = np.cumsum(np.bincount(values.ravel(), minlength=top + 1)) / values.size
    return np.ceil(cdf[values] * top)


def _edge_measure(image: np.ndarray) -> np.ndarray:
    """The quarter-sum of the four face terms of ``level_set``'s edge indicator (interior pixels;
    differences in units of the crop's spacing): edge = 1 / (1 + weight * this)."""
    h = 1.0 / max(image.shape)
    c, n, s, w, e = image[1:-1, 1:-1], image[:-2, 1:-1], image[2:, 1:-1], image[1:-1, :-2], image[1:-1, 2:]
    nw, ne, sw, se = image[:-2, :-2], image[:-2, 2:], image[2:, :-2], image[2:, 2:]
    faces = (((e - c) / h) ** 2 + ((s + se - n - ne) / h) ** 2 + ((c - n) / h) ** 2 + ((e + ne - w - nw) / h) ** 2
             + ((s - c) / h) ** 2 + ((e + se - w - sw) / h) ** 2 + ((c - w) / h) ** 2 + ((s + sw - n - nw) / h) ** 2)
    measure = np.zeros_like(image)
    measure[1:-1, 1:-1] = 0.25 * faces
    return measure


def _edge_weights(part: np.ndarray, radii: Tuple[float, float]) -> Tuple[float, float]:
    """Weights at which the edge indicator falls to OUTER_STOP on the ring's weaker edge and to
    INNER_STOP on the lumen's edge. Edge strength: the largest edge measure within a pixel and a half
    of each radius, per direction, median over directions. Held this hard, the level lines inside
    the wall barely move while the outer contour settles, so the inner contour starts where it was
    placed."""
    measure = _edge_measure(_equalised(part))
    half = (part.shape[0] - 1) / 2.0
    angles = np.linspace(0.0, 2 * np.pi, RAYS, endpoint=False)
    strengths = [float(np.median(_on_rays(measure, (half, half), angles, radius + np.arange(-1.5, 1.51, 0.5))
                                 .max(axis=1))) for radius in radii]
    weakest = min(strengths)
    if not weakest > 0:
        return 0.0, 0.0
    return (1.0 / OUTER_STOP - 1.0) / weakest, (1.0 / INNER_STOP - 1.0) / strengths[1]


def _snapped(center: Point, scale: float) -> Tuple[int, int]:
    """The pixel of the level-set crop's grid on which a crop around ``center`` is centred: the
    frame's pixels when upsampling, blocks of ``scale`` pixels when downsampling."""
    if scale <= 1:
        return int(round(center[0])), int(round(center[1]))
    middle = (scale - 1) / 2.0
    return int(round((center[0] - middle) / scale)), int(round((center[1] - middle) / scale))


def _level_set_crop(frame: np.ndarray, center: Point, outer_start: float) -> Tuple[np.ndarray, np.ndarray, Point, float, int]:
    """The square crop ``level_set`` runs on, centred on a pixel near ``center``: the frame's pixels
    it covers, the crop, the frame coordinates of the crop's pixel (0, 0), frame pixels per crop
    pixel, and the crop's half side. Small rings are upsampled (the lumen of a small ring spans too
    few pixels to hold a contour), large ones downsampled by the smallest factor that fits."""
    from scipy.ndimage import map_coordinates

    if outer_start < SMALL_RING:
        scale = 1.0 / UPSAMPLE
        half = int(np.ceil(outer_start / scale + ops.WINDOW_MARGIN)) + CROP_BORDER
        row_c, col_c = _snapped(center, scale)
        reach = int(np.ceil(half * scale)) + 1
        covered = _square(frame, row_c - reach, col_c - reach, 2 * reach + 1)
        steps = reach + scale * np.arange(-half, half + 1)
        part = map_coordinates(covered, np.meshgrid(steps, steps, indexing="ij"), order=1)
        return covered, part, (row_c - half * scale, col_c - half * scale), scale, half
    factor = _downsample_factor(outer_start)
    half = int(np.ceil(outer_start / factor + ops.WINDOW_MARGIN)) + CROP_BORDER
    side = 2 * half + 1
    # Block means of factor x factor pixels: crop pixel (a, b) covers frame rows
    # top + factor * a ... + factor - 1, so its centre lies (factor - 1) / 2 further on.
    middle = (factor - 1) / 2.0
    row_c, col_c = _snapped(center, factor)
    top, left = factor * (row_c - half), factor * (col_c - half)
    covered = _square(frame, top, left, side * factor)
    part = covered.reshape(side, factor, side, factor).mean(axis=(1, 3)) if factor > 1 else covered
    return covered, part, (top + middle, left + middle), float(factor), half


def _run_level_set(frame: np.ndarray, estimate: RingEstimate, grey: GreyMap,
                   weights: Optional[Tuple[float, float]], inner_gap: float) -> Tuple[_Lines, str]:
    # The gaps are in pixels of the level set's crop: wider in the frame when it is downsampled.
    grow = _downsample_factor(estimate.outer_reach + OUTER_START_GAP)
    outer_start = estimate.outer_reach + OUTER_START_GAP * grow
    inner_start = min(estimate.inner_reach + inner_gap * grow, 0.5 * (estimate.inner_radius + estimate.outer_radius))
    covered, part, offset, scale, half = _level_set_crop(frame, estimate.center, outer_start)
    bounds = grey.bounds(covered)
    part = _denoised(grey.apply(part, bounds))
    if bounds is None and part.min() < -0.5:
        raise ValueError("level_set needs non-negative grey values and this crop has negative ones; "
                         "map them with grey 'auto' or a range 'LO:HI' (--grey)")
    radius = outer_start / scale
    shift = (outer_start - inner_start) / scale
    if weights is None:
        weights = _edge_weights(part, (estimate.outer_radius / scale, estimate.inner_radius / scale))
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
    areas = [_area_centroid(line)[0] for line in lines]
    order = np.argsort(areas)[::-1]
    outer = lines[order[0]] if lines else None
    inner, pieces = None, 0
    for k in order[1:]:
        inside = outer is not None and _inside(outer, tuple(lines[k][0]))
        if inner is None and inside and areas[k] > 0.5:
            inner = lines[k]
        elif areas[k] > 1.0:
            pieces += 1
    # A zero line running into the window's edge is open; the window's outermost ring of values is
    # where an unfinished contour shows.
    touches = bool((phi_window[[0, -1], :] < 0).any() or (phi_window[:, [0, -1]] < 0).any())
    start_center = (offset[0] + half * scale, offset[1] + half * scale)
    found = _Lines(outer, inner, pieces, touches, phi_window.astype(np.float32), window_offset, scale,
                   (start_center, outer_start, inner_start))
    return found, grey.describe(bounds)


# --- refinement ---------------------------------------------------------------------------------

@dataclass
class _Gradient:
    """The lightly smoothed frame's gradient on a square around the ring."""

    rows: np.ndarray
    cols: np.ndarray
    origin: Tuple[int, int]

    @classmethod
    def around(cls, frame: np.ndarray, center: Point, half: int) -> "_Gradient":
        top, left = int(round(center[0])) - half, int(round(center[1])) - half
        local = _smoothed(_square(frame, top, left, 2 * half + 1), REFINE_SIGMA)
        rows, cols = np.gradient(local)
        return cls(rows, cols, (top, left))

    def along(self, points: np.ndarray, normals: np.ndarray) -> np.ndarray:
        """The derivative along ``normals`` at ``points`` (any leading shape, last axis row, col)."""
        from scipy.ndimage import map_coordinates

        where = [points[..., 0] - self.origin[0], points[..., 1] - self.origin[1]]
        return (map_coordinates(self.rows, where, order=1, mode="nearest") * normals[..., 0]
                + map_coordinates(self.cols, where, order=1, mode="nearest") * normals[..., 1])


def _resampled(polygon: np.ndarray, spacing: float = 0.7) -> np.ndarray:
    """The closed polygon with its points evenly spaced along its length (open: last != first)."""
    steps = np.hypot(*np.diff(polygon, axis=0).T)
    length = np.concatenate([[0.0], np.cumsum(steps)])
    count = max(24, int(np.ceil(length[-1] / spacing)))
    at = np.linspace(0.0, length[-1], count, endpoint=False)
    return np.column_stack([np.interp(at, length, polygon[:, 0]), np.interp(at, length, polygon[:, 1])])


def _circular_smooth(values: np.ndarray, width: int) -> np.ndarray:
    from scipy.ndimage import median_filter, uniform_filter1d

    return uniform_filter1d(median_filter(values, size=width, mode="wrap"), 3, mode="wrap")


def refine_line(polygon: np.ndarray, gradient: _Gradient, polarity: float, outward_rises: bool,
                scale: float = 1.0) -> Tuple[np.ndarray, float]:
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

    for reach in (REFINE_REACH * scale,) + (POLISH_REACH * scale,) * POLISH_PASSES:
        # Kinks of the line would turn its normals askew; the edge search undoes the smoothing's
        # own small shift.
        points = gaussian_filter1d(_resampled(polygon), LINE_SMOOTHING, axis=0, mode="wrap")
        move, good = _edge_moves(points, gradient, polarity, outward_rises, reach)
        support = float(np.count_nonzero(good)) / len(points)
        if support < 0.25:
            break
        normals = _outward_normals(points)
        index = np.arange(len(points))
        move = _circular_smooth(np.interp(index, index[good], move[good], period=len(points)), 7)
        refined = points + move[:, None] * normals
        polygon = np.vstack([refined, refined[:1]])
        if np.median(np.abs(move)) < 0.1:
            break
    return polygon, support


def _outward_normals(points: np.ndarray) -> np.ndarray:
    tangent = np.roll(points, -1, axis=0) - np.roll(points, 1, axis=0)
    normals = np.column_stack([tangent[:, 1], -tangent[:, 0]])
    normals /= np.maximum(np.hypot(*normals.T), 1e-12)[:, None]
    _, centroid = _area_centroid(np.vstack([points, points[:1]]))
    return -normals if np.sum((points - centroid) * normals) < 0 else normals


def _edge_moves(points: np.ndarray, gradient: _Gradient, polarity: float, outward_rises: bool,
                reach: float) -> Tuple[np.ndarray, np.ndarray]:
    """Per point, the move along the outward normal (within ``reach`` either way) onto the strongest
    edge of the right sign, and whether that edge stands out (a peak inside the reach, at least
    0.3 x the median peak)."""
    normals = _outward_normals(points)
    offsets = np.arange(-reach, reach + 1e-9, 0.25)
    samples = points[:, None, :] + offsets[None, :, None] * normals[:, None, :]
    response = gradient.along(samples, np.broadcast_to(normals[:, None, :], samples.shape))
    response *= polarity if outward_rises else -polarity
    rows = np.arange(len(points))
    best = np.argmax(response, axis=1)
    peak = response[rows, best]
    inside = (best > 0) & (best < len(offsets) - 1)
    # Parabola through the peak and its two neighbours for the sub-sample position.
    k = np.clip(best, 1, len(offsets) - 2)
    left, mid, right = (response[rows, k + d] for d in (-1, 0, 1))
    curvature = left - 2 * mid + right
    delta = np.where(curvature < 0, 0.5 * (left - right) / np.where(curvature < 0, curvature, -1.0), 0.0)
    move = offsets[best] + np.clip(delta, -0.5, 0.5) * 0.25 * inside
    good = inside & (peak > 0)
    if good.any():
        good &= peak >= 0.3 * np.median(peak[good])
    return move, good


# --- one frame ------------------------------------------------------------------------------------

def _labels(shape: Tuple[int, int], outer: np.ndarray, inner: Optional[np.ndarray]) -> np.ndarray:
    """uint8 labels: 1 for pixel centres inside ``outer``, 2 for those also inside ``inner``."""
    from skimage.measure import points_in_poly

    labels = np.zeros(shape, np.uint8)
    low = np.maximum(np.floor(outer.min(axis=0)).astype(int), 0)
    high = np.minimum(np.ceil(outer.max(axis=0)).astype(int) + 1, shape)
    if (high <= low).any():
        return labels
    rows, cols = np.mgrid[low[0]:high[0], low[1]:high[1]]
    centres = np.column_stack([rows.ravel(), cols.ravel()])
    box = np.where(points_in_poly(centres, outer), 1, 0).astype(np.uint8)
    if inner is not None:
        box[points_in_poly(centres, inner) & (box == 1)] = 2
    labels[low[0]:high[0], low[1]:high[1]] = box.reshape(rows.shape)
    return labels


def _fill_measures(result: RingResult, outer: np.ndarray, inner: Optional[np.ndarray]) -> None:
    outer_area, center = _area_centroid(outer)
    inner_area = _area_centroid(inner)[0] if inner is not None else 0.0
    result.center = center
    result.outer_radius = float(np.sqrt(outer_area / np.pi))
    result.inner_radius = float(np.sqrt(inner_area / np.pi))
    result.thickness = result.outer_radius - result.inner_radius
    result.ring_area = outer_area - inner_area
    result.lumen_area = inner_area
    result.perimeter = float(np.hypot(*np.diff(outer, axis=0).T).sum())
    result.outer_contour, result.inner_contour = outer, inner


def _radius_along(polygon: np.ndarray, center: np.ndarray, angles: np.ndarray) -> np.ndarray:
    """The polygon's distance from ``center`` in each direction of ``angles`` (a star-shaped line)."""
    offset = polygon - center
    theta = np.arctan2(offset[:, 0], offset[:, 1])
    order = np.argsort(theta)
    return np.interp(angles, theta[order], np.hypot(*offset.T)[order], period=2 * np.pi)


def wall_gap(frame: np.ndarray, result: RingResult, polarity: float) -> float:
    """The widest run of directions (degrees) in which the found wall does not stand out from the
    image just outside it: a ring broken open, which the closed contours bridge. A faded wall still
    stands out; the per-sector contrast is compared with the median sector's."""
    assert result.center is not None and result.outer_contour is not None and result.inner_contour is not None
    center = np.array(result.center)
    angles = np.linspace(-np.pi, np.pi, GAP_SECTORS * 8, endpoint=False)
    outer = _radius_along(result.outer_contour, center, angles)
    inner = _radius_along(result.inner_contour, center, angles)
    depth = np.linspace(0.2, 0.8, 5)
    in_wall = inner[:, None] + depth[None, :] * (outer - inner)[:, None]
    beyond = outer[:, None] + 1.5 + 3.0 * depth[None, :]

    def mean_grey(radii: np.ndarray) -> np.ndarray:
        return _on_rays(frame, center, angles, radii).reshape(GAP_SECTORS, -1).mean(axis=1)

    contrast = polarity * (mean_grey(in_wall) - mean_grey(beyond))
    weak = contrast < GAP_CONTRAST * np.median(contrast)
    if weak.all():
        return 360.0
    # The longest circular run of weak sectors.
    run = longest = 0
    for flag in np.concatenate([weak, weak]):
        run = run + 1 if flag else 0
        longest = max(longest, run)
    return min(longest, GAP_SECTORS) * 360.0 / GAP_SECTORS


def _suspicion(result: RingResult, lines: _Lines, placed: RingEstimate, radius: float,
               frame: np.ndarray) -> str:
    """Why the result is not a plausible ring, or "" when it is."""
    if lines.outer is None:
        return "no closed outer contour"
    if lines.inner is None:
        return "no lumen: the inner contour vanished"
    if lines.pieces:
        return f"fragmented wall: {lines.pieces} more closed contour(s) besides the ring's two"
    if lines.touches_border:
        return "the ring touches the border of the level-set window"
    assert result.center is not None and result.thickness is not None
    assert result.outer_radius is not None and result.inner_radius is not None
    drift = float(np.hypot(result.center[0] - placed.center[0], result.center[1] - placed.center[1]))
    if drift > max(result.thickness, 1.0):
        return f"the centre moved {drift:.1f} px from where the ring was placed, more than the wall ({result.thickness:.1f} px)"
    for name, found, placed_at in (("outer", result.outer_radius, placed.outer_radius),
                                   ("inner", result.inner_radius, placed.inner_radius)):
        if abs(found - placed_at) > max(DISAGREEMENT, 0.1 * placed.outer_radius):
            return (f"the {name} contour (radius {found:.1f} px) disagrees with the {name} edge found "
                    f"along rays from the centre ({placed_at:.1f} px)")
    for name, support in (("outer", result.outer_support), ("inner", result.inner_support)):
        if support is not None and support < MIN_SUPPORT:
            return f"the image shows a clear edge under only {support:.0%} of the {name} contour"
    ratio = (result.outer_radius / radius) ** 2
    if not 1 / 3 <= ratio <= 3:
        return f"the ring's area is {ratio:.2f} times the starting circle's"
    if result.thickness <= 0.5:
        return "the wall is thinner than half a pixel"
    gap = wall_gap(frame, result, placed.polarity)
    if gap >= MAX_GAP:
        return f"fragmented wall: no wall stands out over {gap:.0f} degrees of the ring"
    return ""


class ParameterError(ValueError):
    """A parameter that no frame can satisfy: ``name`` is the parameter, ``rule`` what it must be,
    ``value`` what was given."""

    def __init__(self, name: str, rule: str, value: Any):
        super().__init__(f"{name} {rule}, got {value}")
        self.name, self.rule, self.value = name, rule, value


Weights = Tuple[float, float]


def check_parameters(center: Sequence[float], radius: float, inner_radius: Optional[float] = None,
                     weights: Optional[Sequence[float]] = None,
                     grey: GreySetting = "auto") -> Tuple[Point, float, Optional[float], Optional[Weights], GreyMap]:
    """The parameters of :func:`measure_ring`, checked as no frame is needed to check them.

    Batches call it once before the first frame, so that a parameter no frame can satisfy stops
    them at once.

    Parameters
    ----------
    center, radius, inner_radius, weights, grey
        As :func:`measure_ring` takes them.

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
    return (row, col), radius, inner_radius, fixed, grey_map


def _check_center(shape: Tuple[int, int], center: Point) -> None:
    if not (0 <= center[0] <= shape[0] - 1 and 0 <= center[1] <= shape[1] - 1):
        raise ValueError(f"the centre ({center[0]:g}, {center[1]:g}) lies outside the {shape[0]} x {shape[1]} frame")


def measure_ring(image: Any, center: Sequence[float], radius: float, inner_radius: Optional[float] = None,
                 *, grey: GreySetting = "auto", refine: bool = True,
                 weights: Optional[Tuple[float, float]] = None, rounds: int = MAX_ROUNDS) -> RingResult:
    """Finds and measures the ring around the circle of ``radius`` pixels at ``center`` (row, col).

    Parameters
    ----------
    image : array_like
        A 2-D frame of any numeric storage kind (uint8, uint16, signed, float), or a colour frame
        (rows x columns x 3 or 4, made grey by luminance).
    center : sequence of float
        The circle's centre (row, col), pixels: on the ring's lumen, within a quarter of the radius.
    radius : float
        Roughly the ring's outer radius, pixels (0.8 to 1.3 times it), at least 3.
    inner_radius : float, optional
        The lumen's radius if known; found from the image otherwise.
    grey : {"auto", "none"} or str, default "auto"
        How grey values are mapped onto the range ``level_set`` works in: "auto" (the crop's 1st and
        99th percentiles mapped to 0..200), "none" (as stored), or a fixed range "LO:HI".
    refine : bool, default True
        Move the contours onto the image's edges at sub-pixel precision; False reports
        ``level_set``'s own lines.
    weights : tuple of float, optional
        Fixed edge weights (outer, inner) for ``level_set``; None sets them per crop from the
        strength of the ring's edges.
    rounds : int, default 3
        The most ``level_set`` calls; the rounds stop earlier once the centre settles.

    Returns
    -------
    RingResult
        Its ``status`` is "ok" when the figures can be used and "suspect" (with a ``reason``) when
        the result is not a plausible ring.

    Raises
    ------
    ParameterError
        A ``ValueError``, for parameters no frame can satisfy.
    ValueError
        For a frame that is not an image, a circle that does not lie in it, or no ring edge near it.
    NonFiniteResult
        When ``level_set`` diverges.

    See Also
    --------
    track_ring : the same on every frame of a sequence.
    segment : the same on image files, writing the results into a folder.

    Notes
    -----
    The boundaries always come from a ``level_set`` result, never from a fitted circle: rays from the
    circle place its start, ``level_set`` runs on a crop kept in its stable range, and the refinement
    moves its zero lines onto the edges. Nothing is written to disk.

    Examples
    --------
    The built-in sample: a ring of radii 20 and 12 pixels around (63, 65), clicked a little off.

    >>> from qelto_tools import measure_ring
    >>> from qelto_tools.demo import sample_frame
    >>> ring = measure_ring(sample_frame(), center=(65, 63), radius=24)
    >>> ring.status
    'ok'
    >>> [round(x, 1) for x in ring.center], round(ring.outer_radius, 1), round(ring.inner_radius, 1)
    ([63.0, 65.0], 20.0, 11.9)
    >>> ring.labels.shape, sorted(set(ring.labels.ravel().tolist()))  # background, wall, lumen
    ((128, 128), [0, 1, 2])
    """
    start_center, radius, inner_radius, weights, grey_map = check_parameters(center, radius, inner_radius,
                                                                            weights, grey)
    frame, note = as_grey(image)
    _check_center(frame.shape, start_center)
    placed = estimate = estimate_ring(frame, start_center, radius, inner_radius)
    off = float(np.hypot(placed.center[0] - start_center[0], placed.center[1] - start_center[1]))
    if off > 0.5 * radius + 5.0:
        raise ValueError(f"no ring found near the circle: the edges along the rays centre {off:.1f} px "
                         f"away from it; {PLACE_CIRCLE}")
    result = RingResult()
    gradient = _Gradient.around(frame, estimate.center, int(np.ceil(1.1 * estimate.outer_reach + ops.WINDOW_MARGIN + 8)))
    lines: Optional[_Lines] = None
    gaps = list(INNER_GAPS)
    for _ in range(max(1, int(rounds))):
        lines, described = _run_level_set(frame, estimate, grey_map, weights, gaps[0])
        result.level_set_calls += 1
        if lines.outer is None:
            break
        outer, inner = lines.outer, lines.inner
        if refine:
            scale = max(1.0, lines.downsample)
            outer, result.outer_support = refine_line(outer, gradient, estimate.polarity, False, scale)
            if inner is not None:
                inner, result.inner_support = refine_line(inner, gradient, estimate.polarity, True, scale)
        _fill_measures(result, outer, inner)
        assert result.center is not None
        if inner is None:
            # The inner contour vanished: start it elsewhere in the wall, at the same centre.
            gaps.pop(0)
            if not gaps:
                break
            continue
        moved = np.hypot(result.center[0] - estimate.center[0], result.center[1] - estimate.center[1])
        following = _estimate_from(result, placed)
        if moved < CONVERGED or _snapped(following.center, lines.downsample) == _snapped(estimate.center, lines.downsample):
            break
        estimate = following
    assert lines is not None
    result.level_set, result.window_offset, result.downsample = lines.level_set, lines.window_offset, lines.downsample
    result.start, result.contours = lines.start, ("refined" if refine else "level_set")
    result.grey = "; ".join(part for part in (note, f"grey {described}") if part)
    reason = _suspicion(result, lines, placed, radius, frame)
    result.status, result.reason = ("suspect", reason) if reason else ("ok", "")
    result.labels = (_labels(frame.shape, result.outer_contour, result.inner_contour)
                     if result.outer_contour is not None else np.zeros(frame.shape, np.uint8))
    return result


def _estimate_from(result: RingResult, placed: RingEstimate) -> RingEstimate:
    """The next round's start: the centre found, with the edges placed from the rays (measured
    around the first centre, so their reach grows by the centre's move)."""
    assert result.center is not None
    moved = float(np.hypot(result.center[0] - placed.center[0], result.center[1] - placed.center[1]))
    return dataclasses.replace(placed, center=result.center, outer_reach=placed.outer_reach + moved,
                               inner_reach=min(placed.inner_reach + moved, placed.outer_radius - 1.0))


def measured(frame: Any, center: Point, radius: float, inner_radius: Optional[float],
             options: Dict[str, Any]) -> RingResult:
    """``measure_ring``, with a frame that cannot be measured as a result of status "error" (or
    "nonfinite" when ``level_set`` diverged) and its reason, for sequences that go on."""
    try:
        return measure_ring(frame, center, radius, inner_radius, **options)
    except (ValueError, ArithmeticError) as error:
        status = "nonfinite" if isinstance(error, ops.NonFiniteResult) else "error"
        return RingResult(status=status, reason=str(error) or type(error).__name__)
