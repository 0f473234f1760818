"""What a measurement gives: ``RingResult``, its figures from the two contours, and its labels."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional, Tuple

import numpy as np

from qelto_tools.ring.geometry import Point, area_centroid, distance_along
from qelto_tools.units import to_mm

#: Rays from the lumen's centre along which the thinnest and thickest wall are read, one a degree.
WALL_RAYS = 360
#: The wall's thickness around the ring keeps its harmonics up to WALL_HARMONICS (lobed and
#: eccentric rings vary slowly with the angle), each shrunk by the contours' noise, whose power is
#: read from the next harmonics (NOISE_HARMONICS): noise in the contours would otherwise widen the
#: thinnest and thickest wall (by 0.5 and 0.7 px on the benchmark's tuning phantoms).
WALL_HARMONICS = 6
NOISE_HARMONICS = (7, 20)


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
    lumen_center : tuple of float or None
        Centroid (row, col) of the filled inner contour.
    thickness_min, thickness_max : float or None
        The thinnest and the thickest wall along 360 rays from ``lumen_center`` (one a degree): on
        each ray, the distance to the outer contour minus the distance to the inner one.
    center_se : tuple of float or None
        Standard error (row, col) of ``center``.
    outer_radius_se, inner_radius_se, thickness_se : float or None
        Standard errors of ``outer_radius``, ``inner_radius`` and ``thickness``. They come from the
        edge points about each contour (their scatter, number and correlation along it), with a
        floor for what the edges cannot show; on the benchmark's phantoms about 95 % of the true
        values lie within 1.96 se of an "ok" result's figures.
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
        Which lines the figures come from: "refined" (``level_set``'s moved onto the edges),
        "level_set" (its own), or "followed" (:func:`track_ring`: the last frame's carried by the
        frames' move and moved onto this frame's edges, without ``level_set``).
    start : tuple or None
        The last start circle: centre, outer radius, inner radius.
    grey : str
        How grey values were mapped, and any colour conversion.
    level_set_calls : int
        How many times ``level_set`` ran.
    outer_support, inner_support : float or None
        Refinement: the share of the outer (inner) contour that lies on a clear edge.
    modality : str
        What the frame was read as: "plain" grey levels or "bmode" (the echo's level in dB).
    dynamic_range : float or None
        B-mode: the dynamic range (dB) the grey levels span, given or estimated from the speckle.
    dynamic_range_se : float or None
        Its standard error when estimated (dB); 0 when given.
    move : tuple of float or None
        :func:`track_ring`: the centre's move (rows, cols) from the last "ok" frame.
    pixel_size : tuple of float or None
        The frame's pixel size (row, col) in mm, when known (``pixel_size=`` or the file's).
    time_s : float or None
        The frame's time in seconds, when known (``frame_rate=`` or the file's).
    outer_diameter_mm, lumen_diameter_mm, thickness_mm, thickness_min_mm, thickness_max_mm : float or None
        Twice the equal-area radii, and the wall thicknesses, in mm; None when the pixel size is
        unknown. Pixels that are not square count the geometric mean of their two sizes.
    outer_diameter_mm_se, lumen_diameter_mm_se, thickness_mm_se : float or None
        Their standard errors, in mm.
    polarity : float
        +1 when the wall is brighter than its surroundings, -1 when darker; 0 when unknown.
    echo_lines : tuple or None
        B-mode: the fit's two lines before their shapes were cleared of the speckle's noise, as
        the centre of its rays and the lumen's and the outer line's radius harmonics about it,
        and whether the wall was found eccentric; a followed frame starts from them.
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
    lumen_center: Optional[Point] = None   #: centroid of the filled inner contour
    thickness_min: Optional[float] = None  #: thinnest wall along 360 rays from the lumen centre
    thickness_max: Optional[float] = None  #: thickest wall along the same rays
    center_se: Optional[Point] = None      #: standard error (row, col) of the centre
    outer_radius_se: Optional[float] = None
    inner_radius_se: Optional[float] = None
    thickness_se: Optional[float] = None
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
    contours: str = ""             #: "refined", "level_set" or "followed": which lines the figures come from
    start: Optional[Tuple[Point, float, float]] = None  #: the last start circle: centre, outer, inner radius
    grey: str = ""                 #: how grey values were mapped, and any colour conversion
    level_set_calls: int = 0
    outer_support: Optional[float] = None  #: refinement: share of the outer contour on a clear edge
    inner_support: Optional[float] = None  #: the same for the inner contour
    modality: str = "plain"        #: "plain" or "bmode"
    dynamic_range: Optional[float] = None     #: B-mode: dB the grey levels span, given or estimated
    dynamic_range_se: Optional[float] = None  #: its standard error (dB); 0 when given
    move: Optional[Point] = None   #: ``track_ring``: the centre's move from the previous frame
    pixel_size: Optional[Tuple[float, float]] = None  #: (row, col) mm, when known
    time_s: Optional[float] = None  #: the frame's time, when known
    polarity: float = 0.0          #: +1 for a wall brighter than its surroundings, -1 darker; 0 unknown
    #: B-mode: (centre, lumen's harmonics, outer line's harmonics) of the fit's lines before clearing,
    #: and whether the wall was found eccentric.
    echo_lines: Optional[Tuple[Point, np.ndarray, np.ndarray, bool]] = field(default=None, repr=False, compare=False)

    @property
    def ok(self) -> bool:
        return self.status == "ok"

    # Lengths in mm; radii become diameters (2 x the equal-area radius).
    @property
    def outer_diameter_mm(self) -> Optional[float]:
        return to_mm(self.outer_radius, self.pixel_size, 2.0)

    @property
    def lumen_diameter_mm(self) -> Optional[float]:
        return to_mm(self.inner_radius, self.pixel_size, 2.0)

    @property
    def thickness_mm(self) -> Optional[float]:
        return to_mm(self.thickness, self.pixel_size)

    @property
    def thickness_min_mm(self) -> Optional[float]:
        return to_mm(self.thickness_min, self.pixel_size)

    @property
    def thickness_max_mm(self) -> Optional[float]:
        return to_mm(self.thickness_max, self.pixel_size)

    @property
    def outer_diameter_mm_se(self) -> Optional[float]:
        return to_mm(self.outer_radius_se, self.pixel_size, 2.0)

    @property
    def lumen_diameter_mm_se(self) -> Optional[float]:
        return to_mm(self.inner_radius_se, self.pixel_size, 2.0)

    @property
    def thickness_mm_se(self) -> Optional[float]:
        return to_mm(self.thickness_se, self.pixel_size)


def ring_labels(shape: Tuple[int, int], outer: np.ndarray, inner: Optional[np.ndarray]) -> np.ndarray:
    """uint8 labels: 1 for pixel centres inside ``outer``, 2 for those also inside ``inner``."""
    labels = np.zeros(shape, np.uint8)
    low = np.maximum(np.floor(outer.min(axis=0)).astype(int), 0)
    high = np.minimum(np.ceil(outer.max(axis=0)).astype(int) + 1, shape)
    if (high <= low).any():
        return labels
    rows, cols = np.arange(low[0], high[0]), np.arange(low[1], high[1])
    box = _inside(outer, rows, cols).astype(np.uint8)
    if inner is not None:
        box[_inside(inner, rows, cols) & (box == 1)] = 2
    labels[low[0]:high[0], low[1]:high[1]] = box
    return labels


def _inside(polygon: np.ndarray, rows: np.ndarray, cols: np.ndarray) -> np.ndarray:
    """Whether each pixel centre (rows x cols) lies inside the closed polygon or on it: along each
    row, the centres with an odd number of the polygon's crossings beyond them (the even-odd rule),
    and those on a crossing or on a segment along the row."""
    y0, x0 = polygon[:-1, 0], polygon[:-1, 1]
    y1, x1 = polygon[1:, 0], polygon[1:, 1]
    heights = rows.astype(float)[:, None]
    columns = cols.astype(float)
    row, edge = np.nonzero((y0 > heights) != (y1 > heights))
    xs = (x1[edge] - x0[edge]) * (heights[row, 0] - y0[edge]) / (y1[edge] - y0[edge]) + x0[edge]
    # Each crossing flips the centres before it: a difference array, summed along the row.
    flips = np.zeros((len(rows), len(cols) + 1), np.int64)
    np.add.at(flips, (row, 0), 1)
    np.add.at(flips, (row, np.searchsorted(columns, xs, side="left")), -1)
    inside = (np.cumsum(flips[:, :-1], axis=1) % 2) == 1
    on = (xs == np.round(xs)) & (xs >= columns[0]) & (xs <= columns[-1])
    inside[row[on], (xs[on] - columns[0]).astype(int)] = True
    for k in np.nonzero(y0 == y1)[0]:
        if rows[0] <= y0[k] <= rows[-1] and y0[k] == round(y0[k]):
            left, right = min(x0[k], x1[k]), max(x0[k], x1[k])
            inside[int(y0[k] - rows[0])] |= (columns >= left) & (columns <= right)
    return inside


def fill_measures(result: RingResult, outer: np.ndarray, inner: Optional[np.ndarray]) -> None:
    outer_area, center = area_centroid(outer)
    inner_area, lumen_center = area_centroid(inner) if inner is not None else (0.0, None)
    result.center, result.lumen_center = center, lumen_center
    result.outer_radius = float(np.sqrt(outer_area / np.pi))
    result.inner_radius = float(np.sqrt(inner_area / np.pi))
    result.thickness = result.outer_radius - result.inner_radius
    result.ring_area = outer_area - inner_area
    result.lumen_area = inner_area
    result.perimeter = float(np.hypot(*np.diff(outer, axis=0).T).sum())
    result.outer_contour, result.inner_contour = outer, inner
    result.thickness_min = result.thickness_max = None
    if inner is not None and lumen_center is not None:
        angles = np.radians(np.arange(WALL_RAYS) * (360.0 / WALL_RAYS))
        wall = distance_along(outer, lumen_center, angles) - distance_along(inner, lumen_center, angles)
        if np.isfinite(wall).all():
            wall = _denoised_profile(wall)
            result.thickness_min, result.thickness_max = float(wall.min()), float(wall.max())


def _denoised_profile(values: np.ndarray) -> np.ndarray:
    """A periodic profile with its harmonics above WALL_HARMONICS dropped and the others shrunk by
    the share of their power that the noise, as seen in NOISE_HARMONICS, would explain."""
    spectrum = np.fft.rfft(values)
    power = np.abs(spectrum) ** 2
    noise = float(np.median(power[NOISE_HARMONICS[0]:NOISE_HARMONICS[1] + 1]))
    gain = np.clip(1.0 - noise / np.maximum(power, 1e-300), 0.0, 1.0)
    gain[0] = 1.0
    gain[WALL_HARMONICS + 1:] = 0.0
    return np.fft.irfft(spectrum * gain, len(values))
