"""B-mode ultrasound frames: the grey level is the echo's level in dB, log-compressed over the
dynamic range, and the scanner's point spread blurs every edge over a few pixels.

In the log picture, the half-way grey and the steepest slope between a bright wall and a dark lumen
lie well inside the dark side. The echo's mean intensity does not: the grey levels turned back into
intensity and averaged over the speckle give the tissue's echogenicity blurred by the point spread,
whose half-way point between two levels lies on the boundary. So here:

- ``Echo``: the dB per grey level (given, or read off the speckle: the log of a fully developed
  speckle's Rayleigh envelope spreads by 5.57 dB whatever the tissue's level) and the speckle's grain
  (its correlation length down the rows and across the columns);
- ``Echo.picture``: the intensity averaged over the grain and compressed again, a picture in which
  placement and ``level_set`` see the ring without its speckle;
- ``fit_wall``: along rays from the lumen's centre, each line moves to where the intensity's step
  about it, averaged along the line over a few grains, is half-way between the levels on its two
  sides, its radius round the ring kept to low harmonics; the standard errors come from the
  scatter of sectors about two grains wide, which sample the speckle independently (so the
  independent samples along a line are its length over the grain, not its points).
"""
from __future__ import annotations

import math
from dataclasses import dataclass, replace
from typing import Any, Optional, Tuple

import numpy as np

from qelto_tools.ring.geometry import Point, block_means, distance_along, on_rays, radius_along, upsampled

#: Standard deviation (dB) of 20 log10 of a Rayleigh envelope: (20 / ln 10) * pi / sqrt(24).
SPECKLE_LOG_SPREAD = 20.0 / math.log(10.0) * math.pi / math.sqrt(24.0)
#: Tiles (pixels) over which the grey levels' spread is read, and the share of their pixels that may
#: sit at either end of the grey scale (clipped speckle spreads less).
TILE = 16
MAX_CLIPPED = 0.02
#: The tiles whose spread is read: those below this percentile of the tiles' spreads are the
#: homogeneous ones (edges and structure only widen a tile's spread).
TILE_PERCENTILE = 35.0
#: The tiles below that percentile spread less than speckle does, by their own sampling noise: their
#: median spread times TILE_BIAS is the speckle's (measured on the benchmark's simulated frames of
#: the tuning seed, whose dynamic ranges it then reads without bias).
TILE_BIAS = 1.07
#: How far that bias strays from frame to frame (relative; the estimates' scatter about the truth on
#: those frames), beyond the tiles' own scatter.
TILE_BIAS_SE = 0.03
#: Bounds of the grain's correlation length (pixels) read from the tiles.
GRAIN_RANGE = (1.0, 12.0)
#: A tile that holds few grains of the speckle spreads less than the speckle does (its own mean takes
#: a larger part of the spread, and the low percentile picks the tiles that happen to spread least):
#: measured on the benchmark's simulated frames, the range is read a few per cent off at 30 to 45
#: grains a tile, 9 % too high at 17 and 30 % at 8. Tiles of TILE px hold at least MIN_TILE_GRAINS
#: grains on the frames of 0.1 mm pixels (17 at 5 MHz), where TILE_BIAS was calibrated. On a frame
#: whose grain is longer (finer pixels, a lower frequency, a scanner's interpolation onto its display)
#: they grow to hold GROWN_TILE_GRAINS, as long as MIN_TILE_COUNT of them fit in the frame; the grain
#: is read again on the grown tiles (shorter tiles cut a long grain's correlation short), at most
#: TILE_GROWTHS times. The fit still takes its grain from the TILE px tiles, on which its lengths
#: were tuned.
MIN_TILE_GRAINS = 16.0
GROWN_TILE_GRAINS = 30.0
MIN_TILE_COUNT = 16
TILE_GROWTHS = 2
#: The log of raw speckle's exponential intensity is skewed by -1.14 whatever the tissue's level (in
#: the homogeneous tiles of the benchmark's simulated frames, clipped and with the tissue's
#: inhomogeneity, by -0.75 to -1.2). A scanner's speckle reduction smooths the picture: it averages
#: the levels, which brings their skew towards 0 faster than it lowers their spread, and the lower
#: spread reads the range too high (a 3 px median filter on those frames: skew -0.21, the range read
#: 1.7 times the true one; a Gaussian of 0.7 px: -0.30 and 1.6 times). Tiles skewed less than
#: SMOOTHED_SKEW show smoothed speckle.
SMOOTHED_SKEW = -0.5
#: The range read off smoothed speckle is corrected by (skew / RAW_SKEW) ** SMOOTHED_POWER, the
#: skew's share floored at MIN_SKEW_SHARE, and its standard error gains SMOOTHED_RANGE_SE of it (in
#: quadrature): on the benchmark's frames of seeds 0 and 11 smoothed by Gaussians of 0.7 and 1 px and
#: 3 px medians, the range read over the true one followed that power of the skew's share within a
#: tenth (RAW_SKEW is those raw frames' median). On the held-out seeds' frames, smoothed so and by
#: 5 px or 3 x 5 px medians, box filters, anisotropic Gaussians and either followed by JPEG, the
#: corrected range is 0.86 to 1.17 times the true one (median of each; 1.36 to 2.14 uncorrected).
#: The correction sets in gradually from SMOOTHING_ONSET (the power and the error grow in proportion
#: up to SMOOTHED_SKEW), so that frames of one loop about that skew do not read ranges apart; raw
#: frames' tiles are skewed by -0.75 at most. JPEG alone at quality 50 or less skews the levels as
#: much but keeps their spread, so there the corrected range is read 0.75 to 0.8 times the true one;
#: edge-preserving filters (total variation, bilateral, non-local means) keep most of the skew, and
#: are mostly not seen.
RAW_SKEW = -0.95
SMOOTHED_POWER = 0.35
MIN_SKEW_SHARE = 0.1
SMOOTHED_RANGE_SE = 0.15
SMOOTHING_ONSET = -0.7
#: An echo's envelope (Rayleigh) is skewed up, by +0.63, and its intensity by +2, where their log is
#: skewed down. The benchmark's simulated frames turned back into envelope are skewed by +0.54 to
#: +2.3 in their homogeneous tiles (+0.41 to +1.6 when smoothed), and those frames themselves,
#: however smoothed (a median over 5 px, a Gaussian of 2.5 px), by at most +0.31. Tiles skewed more
#: than LINEAR_SKEW show grey levels linear in the echo, not its log.
LINEAR_SKEW = 0.45
#: A frame's parts without echo (the black margin about a scanner's image, the outside of a sector's
#: fan) would read as tissue at the bottom of the range: on the benchmark's frames blackened from
#: 0.05 to 0.3 of the radius beyond a vessel's wall, the outer edge moved out by 0.1 to 0.3 px (median)
#: towards that step, and a few frames were ok at a Dice under 0.8. They are the solid regions of grey
#: levels within MARGIN_LEVEL of the scale's bottom, MARGIN_GRAINS of the speckle's longest grain
#: across or more (speckle's nulls never are), within a square reaching MARGIN_REACH radii from the
#: ring's centre, that reach the square's edge (the frame's, where it ends sooner) and come no nearer
#: the centre than MARGIN_CLEARANCE radii: a lumen, even one that the frame's edge cuts or a shadow
#: joins to it, comes nearer. The fit sees them filled with the image mirrored about their boundary,
#: as it sees the image mirrored beyond the frame's edges (the nearest pixel where the mirror falls
#: beyond the square or in a margin).
MARGIN_LEVEL = 0.01
MARGIN_GRAINS = 2.0
MARGIN_REACH = 2.0
MARGIN_CLEARANCE = 0.5
#: A gain set high clips the wall's brightest speckle at the top of the scale, and the mean of
#: clipped speckle reads low by the share clipped: on the benchmark's frames 20 % of the wall's
#: pixels clip at 3 dB more gain, 43 % at 6 dB (the lumen's edge moved in by 0.6 px, the outer one out
#: by 0.5, and most frames fell to "wall contrast"), where a scanner's own setting leaves 0.5 to 2 %
#: of the pixels about the ring at the top. Where more than CLIPPED_SHARE of the square reaching
#: MARGIN_REACH radii about the ring is clipped, each clipped pixel holds what speckle above the top
#: holds on average: the top plus the local mean (an exponential intensity forgets where it was cut),
#: that mean read as the clipped mean over the unclipped share (the censored mean's estimate) over
#: a Gaussian of CLIPPED_GRAINS grains, the share floored at CLIPPED_FLOOR.
CLIPPED_SHARE = 0.02
CLIPPED_GRAINS = 2.0
CLIPPED_FLOOR = 0.1
#: On raw speckle the spread reads the range within a few per cent (two looks compounded
#: incoherently: 1.6 times too high, still skewed by -0.6). A range given more than
#: RANGE_DISAGREEMENT times off it is not the grey scale's.
RANGE_DISAGREEMENT = 3.0


def grey_scale(image: Any) -> Tuple[float, float]:
    """The grey values that stand for the bottom and the top of the dynamic range: 0 and the largest
    value of the storage's integer kind (255 for 8-bit frames; 4095 for 12-bit data in 16 bits), 0
    and 1 for float frames within 0..1, else 0 and the frame's largest value. A frame with negative
    values holds levels relative to a reference (20 log10 of the envelope over its peak, clipped
    at minus the range, is the usual one), so its own lowest and highest values are the ends."""
    array = np.asarray(image)
    top = float(np.nanmax(array)) if array.size else 0.0
    bottom = float(np.nanmin(array)) if array.size else 0.0
    if bottom < 0:
        return bottom, top
    if np.issubdtype(array.dtype, np.integer):
        bits = 8
        while 2 ** bits - 1 < top and bits < 64:
            bits += 4
        return 0.0, float(2 ** bits - 1)
    return 0.0, (1.0 if top <= 1.0 else (255.0 if top <= 255.0 else top))


def check_finite(frame: np.ndarray) -> None:
    """A B-mode frame's grey levels, the echo's level in dB, must all be finite."""
    if not np.isfinite(frame).all():
        raise ValueError("a B-mode frame's grey levels (the echo's level in dB) must all be finite")


@dataclass(frozen=True)
class Echo:
    """How a B-mode frame's grey levels map onto the echo's intensity, and the speckle's grain."""

    db_per_grey: float
    dynamic_range: float        #: dB over the storage's grey scale
    dynamic_range_se: float     #: 0 when given
    grain: Tuple[float, float]  #: correlation length of the speckle (rows, cols), pixels
    skew: float                 #: the skewness of the homogeneous tiles' grey levels (NaN without tiles)
    speckle_range: float        #: the range the speckle's spread reads, given one or not (NaN: unreadable)
    scale: Tuple[float, float]  #: the grey values at the bottom and the top of the range
    clipped: float              #: the share of the pixels about the ring at the top of the range

    @classmethod
    def of(cls, frame: np.ndarray, scale: Tuple[float, float], dynamic_range: Optional[float],
           around: Optional[Tuple[Point, float]] = None) -> "Echo":
        """From the frame's grey values (``scale`` the grey values at the bottom and the top of the
        dynamic range, as ``grey_scale`` gives them), the dynamic range if given, and optionally the
        region (centre, radius) whose tiles are read first."""
        span = scale[1] - scale[0]
        if not span > 0:
            raise ValueError("a B-mode frame with negative grey levels (dB below a reference) must hold "
                             "more than one level")
        spreads, grain, skew = _speckle_tiles(frame, scale, around)
        clipped = _clipped_share(frame, scale, around)
        # The homogeneous tiles: a low percentile of the spreads, and the scatter of the tiles below it.
        low = spreads[spreads <= np.percentile(spreads, TILE_PERCENTILE)] if len(spreads) >= 4 else spreads
        readable = len(low) >= 2 and np.median(low) > 1e-3 * span
        db_per_grey = SPECKLE_LOG_SPREAD / (float(np.median(low)) * TILE_BIAS) if readable else math.nan
        smoothing = _smoothing_share(skew)
        if smoothing > 0:
            db_per_grey *= max(skew / RAW_SKEW, MIN_SKEW_SHARE) ** (SMOOTHED_POWER * smoothing)
        if dynamic_range is not None:
            return cls(dynamic_range / span, float(dynamic_range), 0.0, grain, skew, db_per_grey * span, scale,
                       clipped)
        if not readable:
            raise ValueError("B-mode: too little speckle in the frame to read its dynamic range from; "
                             "give it (dynamic_range=, or --modality bmode --dynamic-range DB)")
        relative = float(np.hypot(np.std(np.log(low[low > 0])) / math.sqrt(np.count_nonzero(low > 0)), TILE_BIAS_SE))
        if smoothing > 0:
            relative = float(np.hypot(relative, smoothing * SMOOTHED_RANGE_SE))
        dynamic_range = db_per_grey * span
        return cls(db_per_grey, dynamic_range, dynamic_range * relative, grain, skew, dynamic_range, scale, clipped)

    @property
    def read_off_smoothed_speckle(self) -> bool:
        """Whether the dynamic range was read off the speckle (not given) where the frame's speckle
        was smoothed, so that the range read is known only roughly (see SMOOTHED_SKEW)."""
        return self.dynamic_range_se > 0 and self.skew > SMOOTHED_SKEW

    @property
    def linear_levels(self) -> bool:
        """Whether the grey levels are skewed up as an echo's envelope or intensity is (see
        LINEAR_SKEW), not down as its log is: the frame does not hold the echo's level in dB."""
        return self.skew > LINEAR_SKEW

    @property
    def given_range_disagrees(self) -> bool:
        """Whether a range given (or carried from a frame where it was given) is more than
        RANGE_DISAGREEMENT times off the one that raw speckle reads: the grey levels then do not map
        onto the echo as given (a frame already in dB, 10-bit data on a 16-bit scale)."""
        ratio = self.speckle_range / self.dynamic_range
        return (self.dynamic_range_se == 0 and self.skew <= SMOOTHED_SKEW and math.isfinite(ratio)
                and not 1.0 / RANGE_DISAGREEMENT <= ratio <= RANGE_DISAGREEMENT)

    def intensity(self, grey: np.ndarray) -> np.ndarray:
        """The echo's intensity, relative to the brightest pixel's (1 there); where the ring's
        surroundings are clipped at the top of the range (see CLIPPED_SHARE), the clipped pixels
        hold what they would on average, above 1."""
        if not grey.size:
            return grey
        intensity = np.power(10.0, (grey - grey.max()) * (self.db_per_grey / 10.0))
        if self.clipped <= CLIPPED_SHARE:
            return intensity
        from scipy.ndimage import gaussian_filter

        clipped = at_top(grey, self.scale)
        sigma = (CLIPPED_GRAINS * self.grain[0], CLIPPED_GRAINS * self.grain[1])
        mean = gaussian_filter(intensity, sigma, mode="nearest")
        unclipped = 1.0 - gaussian_filter(clipped.astype(float), sigma, mode="nearest")
        intensity[clipped] += (mean / np.maximum(unclipped, CLIPPED_FLOOR))[clipped]
        return intensity

    def picture(self, frame: np.ndarray, intensity: np.ndarray) -> np.ndarray:
        """The frame with its speckle averaged out: its ``intensity`` smoothed over the grain, back
        in grey levels of the frame's scale."""
        from scipy.ndimage import gaussian_filter

        mean = gaussian_filter(intensity, (self.grain[0], self.grain[1]), mode="nearest")
        return float(frame.max()) + 10.0 * np.log10(np.maximum(mean, 1e-30)) / self.db_per_grey


TileStatistics = Tuple[np.ndarray, Tuple[float, float], float]


def without_margins(frame: np.ndarray, scale: Tuple[float, float], grain: Tuple[float, float], center: Point,
                    radius: float) -> np.ndarray:
    """The frame with the margins without echo about a ring of ``radius`` at ``center`` (see
    MARGIN_LEVEL) filled with the image mirrored about their boundary; the frame itself where it
    has none."""
    from scipy.ndimage import binary_opening, distance_transform_edt, label

    window, top, left = _about_ring(frame, center, radius)
    dark = window <= scale[0] + MARGIN_LEVEL * (scale[1] - scale[0])
    side = max(3, int(math.ceil(MARGIN_GRAINS * max(grain))))
    if np.count_nonzero(dark) < side * side:
        return frame
    labels, count = label(binary_opening(dark, np.ones((side, side), bool)))
    if not count:
        return frame
    rows, cols = np.indices(window.shape)
    near = np.hypot(rows + top - center[0], cols + left - center[1]) <= MARGIN_CLEARANCE * radius
    edge = np.concatenate([labels[0], labels[-1], labels[:, 0], labels[:, -1]])
    margins = np.setdiff1d(edge, labels[near])
    margins = margins[margins > 0]
    if not len(margins):
        return frame
    margin = np.isin(labels, margins)
    nearest = distance_transform_edt(margin, return_distances=False, return_indices=True)
    mirrored = 2 * nearest - np.stack([rows, cols])
    within = (mirrored >= 0).all(axis=0) & (mirrored[0] < window.shape[0]) & (mirrored[1] < window.shape[1])
    for axis, size in enumerate(window.shape):
        np.clip(mirrored[axis], 0, size - 1, out=mirrored[axis])
    source = np.where((within & ~margin[tuple(mirrored)])[None], mirrored, nearest)
    filled = frame.copy()
    filled[top:top + window.shape[0], left:left + window.shape[1]] = window[tuple(source)]
    return filled


def at_top(grey: np.ndarray, scale: Tuple[float, float]) -> np.ndarray:
    """Where the grey levels sit at the top of the range: clipped."""
    return grey >= scale[1]


def _about_ring(frame: np.ndarray, center: Point, radius: float) -> Tuple[np.ndarray, int, int]:
    """The frame's part within MARGIN_REACH radii of ``center`` (a square, cut by the frame's edges),
    and its top row and left column."""
    half = int(math.ceil(MARGIN_REACH * radius))
    row, col = int(round(center[0])), int(round(center[1]))
    top, left = max(row - half, 0), max(col - half, 0)
    return frame[top:max(row + half + 1, 0), left:max(col + half + 1, 0)], top, left


def _clipped_share(frame: np.ndarray, scale: Tuple[float, float], around: Optional[Tuple[Point, float]]) -> float:
    """The share of the pixels at the top of the range about the ring (``around``: centre and
    radius; see _about_ring), or in the whole frame."""
    window = frame if around is None else _about_ring(frame, *around)[0]
    return float(np.count_nonzero(at_top(window, scale))) / window.size if window.size else 0.0


def _smoothing_share(skew: float) -> float:
    """How far the tiles' skew shows the speckle smoothed: 0 up to SMOOTHING_ONSET, 1 from
    SMOOTHED_SKEW on (and 0 for grey levels linear in the echo, or without tiles)."""
    if not math.isfinite(skew) or skew > LINEAR_SKEW:
        return 0.0
    return float(np.clip((skew - SMOOTHING_ONSET) / (SMOOTHED_SKEW - SMOOTHING_ONSET), 0.0, 1.0))


def _speckle_tiles(frame: np.ndarray, scale: Tuple[float, float],
                   around: Optional[Tuple[Point, float]]) -> TileStatistics:
    """The tiles' statistics (see _tile_statistics) on tiles of TILE px, or on tiles grown to hold
    GROWN_TILE_GRAINS grains where those hold fewer than MIN_TILE_GRAINS; the grain is always the
    TILE px tiles'."""
    spreads, grain, skew = _tile_statistics(frame, scale, around, TILE)
    if TILE * TILE >= MIN_TILE_GRAINS * grain[0] * grain[1]:
        return spreads, grain, skew
    largest = int(math.sqrt(frame.size / MIN_TILE_COUNT))
    side, read = TILE, grain
    for _ in range(TILE_GROWTHS):
        grown = min(int(math.ceil(math.sqrt(GROWN_TILE_GRAINS * read[0] * read[1]))), largest)
        if grown <= side:
            break
        statistics = _tile_statistics(frame, scale, around, grown)
        if len(statistics[0]) < 4:
            break
        side, (spreads, read, skew) = grown, statistics
    return spreads, grain, skew


def _tile_statistics(frame: np.ndarray, scale: Tuple[float, float], around: Optional[Tuple[Point, float]],
                     side: int) -> TileStatistics:
    """The grey levels' standard deviation in each usable tile of side x side px (few clipped pixels),
    the speckle's correlation lengths (rows, cols) from the homogeneous tiles' autocorrelation, and
    the mean of those tiles' skewness."""
    rows, cols = frame.shape
    tops = np.arange(0, rows - side + 1, side)
    lefts = np.arange(0, cols - side + 1, side)
    if around is not None and len(tops) * len(lefts) > 400:
        # Large frames: the tiles within a few radii of the ring.
        (row, col), radius = around
        reach = 4.0 * radius + 2 * side
        tops = tops[np.abs(tops + side / 2 - row) <= reach]
        lefts = lefts[np.abs(lefts + side / 2 - col) <= reach]
    tiles = []
    for top in tops:
        for left in lefts:
            tile = frame[top:top + side, left:left + side]
            clipped = np.count_nonzero((tile <= scale[0]) | at_top(tile, scale)) / tile.size
            if clipped <= MAX_CLIPPED:
                tiles.append(tile)
    if not tiles:
        return np.zeros(0), (GRAIN_RANGE[0], GRAIN_RANGE[0]), math.nan
    stack = np.array(tiles, float)
    spreads = stack.std(axis=(1, 2))
    chosen = spreads <= np.percentile(spreads, TILE_PERCENTILE)
    homogeneous = stack[chosen]
    centred = homogeneous - homogeneous.mean(axis=(1, 2), keepdims=True)
    varying = spreads[chosen] > 0
    skew = (float(np.mean((centred[varying] ** 3).mean(axis=(1, 2)) / spreads[chosen][varying] ** 3))
            if varying.any() else math.nan)
    return spreads, (_correlation_length(homogeneous, 1), _correlation_length(homogeneous, 2)), skew


def _correlation_length(tiles: np.ndarray, axis: int) -> float:
    """Integrated autocorrelation (pixels) of the tiles' grey levels along ``axis``, summed up to the
    first lag where it turns negative: the speckle grain's length in that direction."""
    centred = tiles - tiles.mean(axis=(1, 2), keepdims=True)
    power = float((centred * centred).mean())
    if not power > 0:
        return GRAIN_RANGE[0]
    side = tiles.shape[axis]
    total = 1.0
    for lag in range(1, side // 2):
        a = np.take(centred, np.arange(lag, side), axis=axis)
        b = np.take(centred, np.arange(0, side - lag), axis=axis)
        rho = float((a * b).mean()) / power
        if rho <= 0:
            break
        total += 2.0 * rho
    return float(np.clip(total, *GRAIN_RANGE))


#: A vessel's wall is at most this share of the circle's radius (which is 0.8 to 1.3 times the
#: vessel's): placement looks for the outer edge no farther beyond the lumen's.
ECHO_WALL_SHARE = 0.5
#: Rays from the lumen's centre (one a degree), and the profiles' reach beyond each line (pixels).
RAYS = 360
ECHO_REACH = 8.0
STEP = 0.25
#: Sectors span about SECTOR_GRAINS grains of arc at the wall (so that they sample the speckle
#: independently), within SECTOR_COUNT.
SECTOR_GRAINS = 2.0
SECTOR_COUNT = (16, 72)
#: The point spread makes both the speckle's grain and the edges' blur: the blur's Gaussian sigma
#: is about BLUR_PER_GRAIN of the grain's correlation length in the same direction (measured on the
#: benchmark's simulated frames). An edge's step is read within CLEAR_BLURS blurs of it, and each
#: side's level over LEVEL_SPAN pixels beyond that.
BLUR_PER_GRAIN = 0.45
CLEAR_BLURS = 1.8
LEVEL_SPAN = 6.0
#: The outer line starts at the drop from the wall to the tissue, about the lumen's line over the
#: whole ring, that stands out most from its scatter between WALL_SECTORS sectors (by at least
#: STEP_SIGNIFICANCE): under speckle and the tissue's inhomogeneity a weak or thick wall's profile
#: falls half-way, and its drop peaks, in several places, and the first of them often lies within
#: the wall.
WALL_SECTORS = 36
STEP_SIGNIFICANCE = 2.0
#: The profiles about each line are averaged along it over this many lateral grains (Gaussian
#: sigma) before the steps' half-way points are read; the lines then move at most HALFWAY_PASSES
#: times.
ALONG_GRAINS = 2.0
HALFWAY_PASSES = 12
#: The speckle makes the half-way point a rough function of where a line lies, so a line can swing
#: about it from pass to pass (on the benchmark's simulated frames, one in five never settled): a
#: harmonic's move is scaled by TURN_BACK each time it turns back, which closes in on the point.
TURN_BACK = 0.5
#: ``level_set`` runs on the picture (the intensity averaged over the grain, which holds nothing
#: finer) in blocks of at least LEVEL_SET_BLOCK x LEVEL_SET_BLOCK pixels: half the time, and its lines
#: only start the fit (on the benchmark's simulated frames the fit's figures were the same).
LEVEL_SET_BLOCK = 2
#: Harmonics of the contours' radius about the lumen's centre: vessels are round, elliptical or
#: eccentric, slowly varying with the angle.
HARMONICS = 2

#: The lumen's centre is read off the lumen's step in the intensity, floored at LUMEN_FLOOR of the
#: wall's level, by speckle's likelihood: a ray's intensity over the expected one, less 1, weighted by
#: the slope of the expected one's log. That slope is the step's relative change, which is the same
#: for a bright and a faint wall, and the speckle's spread is the intensity's own, so the lumen's
#: sharp, deep step pins the line far better than any edge in the grey levels; and it reads all the
#: step holds (matching the log picture instead loses two fifths of it to the log's spread). A
#: match places each ray's step only against the others', so only the line's first harmonic (its
#: centre) is taken from it; the half-way moves place its radius. Below the floor lie only the wall
#: speckle's deepest nulls and the lumen's clutter, which say nothing of the edge.
LUMEN_FLOOR = 0.02
#: Each ray is matched to the mean profile of the rays about it and its opposite one (Gaussian
#: weights, TEMPLATE_ARC of sigma), at most CENTER_PASSES times; the shift is dropped, and the fit is
#: suspect, when it goes farther than MAX_SHIFT pixels from the intensity's centre (the two readings
#: of the lumen's centre part). On the benchmark's simulated frames one match takes 0.75 to 0.9 of an
#: offset across the beam (0.65 to 0.85 along it), so a few close in.
TEMPLATE_ARC = math.radians(15.0)
CENTER_PASSES = 8
MAX_SHIFT = 1.5

#: The sectors' scatter about the lines shows only part of the lines' noise: the rest varies slowly
#: round the ring, over arcs longer than a sector. Measured on the benchmark's simulated frames of
#: the tuning seed, the lines' harmonics err by about SECTOR_NOISE times the variance the sectors
#: show.
SECTOR_NOISE = 4.0
#: A wall's first harmonic (the outer line's centre off the lumen's) counts where its power is more
#: than this many times its variance per coefficient (SECTOR_NOISE times the sectors'): 8 % of pure
#: noise passes (chi-square of two degrees). Walls are concentric or plainly eccentric; a shrink in
#: proportion left noise on the concentric ones and took part of the eccentric ones' (on the
#: benchmark's simulated frames).
ECCENTRIC_SIGNIFICANCE = 5.0
#: Multiplier of the standard errors from the sectors' scatter: measured on the benchmark's simulated
#: frames of the tuning seed, 95 % of the truths lie within 1.96 times the multiplied errors.
SE_SCALE = 1.5
#: Floors of the standard errors (pixels), for what the sectors' scatter cannot show: the steps'
#: model against the point spread's true shape.
CENTER_FLOOR = 0.05
RADIUS_FLOOR = 0.1


@dataclass
class WallFit:
    """The two contours fitted to a B-mode frame's intensity, and what the fit says of them."""

    outer: np.ndarray
    inner: np.ndarray
    outer_support: float    #: share of the sectors whose outer step stands out
    inner_support: float
    center_se: Point
    outer_radius_se: float
    inner_radius_se: float
    thickness_se: float
    wall_to_tissue: float   #: median over the sectors of the wall's intensity over the tissue's
    wall_to_lumen: float    #: the same for the wall over the lumen
    tissue_beyond: float    #: median over the rays of the tissue's level next to the outer edge over the level farther out
    lumen_center: Point     #: where the rays start (frame coordinates)
    coef_in: np.ndarray     #: the lines' radii about it as harmonic coefficients, before shrinkage
    coef_out: np.ndarray
    eccentric: bool         #: whether the outer line's centre was kept off the lumen's
    center_settled: bool    #: whether matching the lumen's step moved its centre by MAX_SHIFT at most


#: The fit's lengths in pixels (reaches, the sides' spans, the floors) were tuned on frames of 0.1 mm
#: pixels, whose vessels span about FIT_RADIUS pixels of radius. A frame sampled finer (a scanner's
#: export at 0.05 mm) is fitted on blocks of its intensity that bring the ring back to about that
#: size, as long as the blocks keep the speckle's grain at least FINEST_GRAIN pixels long (the
#: finest of those frames'); the fit then sees what it saw there, in a quarter of the time. A ring
#: under SMALL_RADIUS pixels (a video capture at 0.2 mm, a small artery) is fitted on its intensity
#: interpolated onto a grid up to MAX_UPSAMPLING times as fine, which brings it back to that size
#: too: on the fit's own lengths, those frames' outer lines strayed by pixels out into the tissue.
FIT_RADIUS = 40.0
FINEST_GRAIN = 2.5
SMALL_RADIUS = FIT_RADIUS / 1.5
MAX_UPSAMPLING = 3


def fit_block(radius: float, grain: Tuple[float, float]) -> float:
    """The side of the blocks the fit runs on for a ring of ``radius`` pixels, in the frame's pixels
    (1: on them; 1 / m: on a grid m times as fine)."""
    if radius < SMALL_RADIUS:
        return 1.0 / min(MAX_UPSAMPLING, max(2, int(FIT_RADIUS / max(radius, 1.0) + 0.5)))
    return float(max(1, min(int(radius / FIT_RADIUS + 0.5), int(max(grain) / FINEST_GRAIN))))


@dataclass(frozen=True)
class Blocks:
    """The fit on block means of k x k pixels of an intensity square (k = 1: on its pixels; k = 1 / m:
    on the square interpolated onto a grid m times as fine), from and back to frame coordinates;
    block (a, b) has coordinates (a, b)."""

    k: float
    origin: Tuple[float, float]   #: frame coordinates of the square's pixel (0, 0)
    means: np.ndarray

    @classmethod
    def of(cls, intensity: np.ndarray, origin: Point, k: float) -> "Blocks":
        """The blocks of ``intensity``, which covers the frame from ``origin`` (row, col)."""
        means = (intensity if k == 1 else block_means(intensity, int(k)) if k > 1
                 else upsampled(intensity, int(round(1.0 / k))))
        return cls(k, (float(origin[0]), float(origin[1])), means)

    def inward(self, points: Any) -> np.ndarray:
        return (np.asarray(points, float) - np.asarray(self.origin) - (self.k - 1) / 2.0) / self.k

    def outward(self, points: Any) -> np.ndarray:
        return np.asarray(self.origin) + (self.k - 1) / 2.0 + self.k * np.asarray(points, float)

    def fit_wall(self, lumen_center: Point, outer: np.ndarray, inner: np.ndarray, grain: Tuple[float, float],
                 reach: float, max_wall: Optional[float], eccentric_allowed: bool = True) -> Optional["WallFit"]:
        """``fit_wall`` (lengths in frame pixels)."""
        if self.k == 1:
            return fit_wall(self.means, self.origin, lumen_center, outer, inner, grain, reach, max_wall,
                            eccentric_allowed)
        k = self.k
        return self._back(fit_wall(self.means, (0.0, 0.0), tuple(self.inward(lumen_center)), self.inward(outer),
                                   self.inward(inner), (grain[0] / k, grain[1] / k), reach / k,
                                   None if max_wall is None else max_wall / k, eccentric_allowed))

    def settle_wall(self, lumen_center: Point, coef_in: np.ndarray, coef_out: np.ndarray,
                    grain: Tuple[float, float], reach: float, passes: int, **options: Any) -> Optional["WallFit"]:
        """``settle_wall`` (lengths in frame pixels: the lines' radii about ``lumen_center``)."""
        if self.k == 1:
            return settle_wall(self.means, self.origin, lumen_center, coef_in, coef_out, grain, reach, passes,
                               **options)
        k = self.k
        return self._back(settle_wall(self.means, (0.0, 0.0), tuple(self.inward(lumen_center)),
                                      np.asarray(coef_in, float) / k, np.asarray(coef_out, float) / k,
                                      (grain[0] / k, grain[1] / k), reach / k, passes, **options))

    def _back(self, fit: Optional["WallFit"]) -> Optional["WallFit"]:
        if fit is None:
            return None
        k = self.k
        center = self.outward(fit.lumen_center)
        return replace(fit, outer=self.outward(fit.outer), inner=self.outward(fit.inner),
                       center_se=(k * fit.center_se[0], k * fit.center_se[1]),
                       outer_radius_se=k * fit.outer_radius_se, inner_radius_se=k * fit.inner_radius_se,
                       thickness_se=k * fit.thickness_se, lumen_center=(float(center[0]), float(center[1])),
                       coef_in=k * fit.coef_in, coef_out=k * fit.coef_out)


def _grid_start(u: np.ndarray, profile: np.ndarray, weight: np.ndarray, blur: float) -> Optional[Tuple[float, float]]:
    """The two steps' positions (inner a < outer b) of least weighted squares on a half-pixel grid,
    among those whose wall is brighter than both sides (the levels solved for each pair)."""
    from scipy.special import ndtr

    grid = np.arange(u[0] + 1.0, u[-1] - 1.0 + 1e-9, 0.5)
    phi = ndtr((u[None, :] - grid[:, None]) / blur)               # positions x samples
    w2 = weight ** 2
    one = np.full(len(grid), w2.sum())
    s_phi = phi @ w2
    s_y = float(w2 @ profile)
    s_phiphi = (phi * w2) @ phi.T
    s_phiy = (phi * w2) @ profile
    n = len(grid)
    gram = np.empty((n, n, 3, 3))
    gram[..., 0, 0] = one[:, None]
    gram[..., 0, 1] = gram[..., 1, 0] = s_phi[:, None]
    gram[..., 0, 2] = gram[..., 2, 0] = s_phi[None, :]
    gram[..., 1, 1] = np.diag(s_phiphi)[:, None]
    gram[..., 2, 2] = np.diag(s_phiphi)[None, :]
    gram[..., 1, 2] = gram[..., 2, 1] = s_phiphi
    rhs = np.empty((n, n, 3))
    rhs[..., 0] = s_y
    rhs[..., 1] = s_phiy[:, None]
    rhs[..., 2] = s_phiy[None, :]
    pairs = grid[None, :] - grid[:, None] >= 1.0                   # b at least a pixel beyond a
    gram[~pairs] = np.eye(3)
    levels = np.linalg.solve(gram, rhs[..., None])[..., 0]
    fit = np.einsum("abi,abi->ab", rhs, levels)                      # explained weighted squares
    lumen, rise, fall = levels[..., 0], levels[..., 1], levels[..., 2]
    wall = lumen + rise
    plausible = pairs & (rise > 0) & (fall < 0) & (wall > 0)
    if not plausible.any():
        return None
    best = np.unravel_index(np.argmax(np.where(plausible, fit, -np.inf)), fit.shape)
    return float(grid[best[0]]), float(grid[best[1]])


def _design(theta: np.ndarray) -> np.ndarray:
    return np.column_stack([np.ones_like(theta)]
                           + [f(k * theta) for k in range(1, HARMONICS + 1) for f in (np.cos, np.sin)])


def _robust_line(theta: np.ndarray, radius: np.ndarray) -> np.ndarray:
    """Harmonics of a line's radius fitted to the sectors' own steps by Tukey's biweight, so that
    the sectors whose steps the speckle misplaced weigh nothing: where the lines start."""
    design = _design(theta)
    weight = np.ones(len(theta))
    coef = np.zeros(design.shape[1])
    for _ in range(10):
        coef = np.linalg.lstsq(design * weight[:, None], radius * weight, rcond=None)[0]
        residual = radius - design @ coef
        spread = max(1.4826 * float(np.median(np.abs(residual))), 0.05)
        scaled = residual / (4.685 * spread)
        weight = np.where(np.abs(scaled) < 1, (1 - scaled * scaled) ** 2, 0.0)
    return coef


def _shrunk_gain(pair: np.ndarray, variance: float) -> float:
    """The share of a harmonic's pair of coefficients that its noise (``variance`` per coefficient,
    SECTOR_NOISE times the sectors' own) leaves, as a James-Stein estimate: 1 - 2 variance / power."""
    power = float(pair @ pair)
    return max(0.0, 1.0 - 2.0 * SECTOR_NOISE * variance / power) if power > 0 else 0.0


def _shrunk_shape(coef_in: np.ndarray, coef_out: np.ndarray, noise: float) -> Tuple[np.ndarray, np.ndarray]:
    """Both lines with the lumen's harmonics beyond the first (its departures from a circle) shrunk
    by their noise (``noise``: the variance of the lumen's mean radius; a coefficient's is twice
    that), the wall kept: with a coarse grain the sides' edges wander enough to draw an ellipse
    where there is none. The first harmonic, the lumen's centre, is kept."""
    coef_in, coef_out = coef_in.copy(), coef_out.copy()
    for k in range(2, HARMONICS + 1):
        pair = coef_in[2 * k - 1:2 * k + 1]
        change = pair * (_shrunk_gain(pair, 2.0 * noise) - 1.0)
        coef_in[2 * k - 1:2 * k + 1] += change
        coef_out[2 * k - 1:2 * k + 1] += change
    return coef_in, coef_out


def _shrunk_wall(coef_in: np.ndarray, coef_out: np.ndarray, noise: float,
                 eccentric_allowed: bool = True) -> Tuple[np.ndarray, np.ndarray, bool]:
    """The lines with their wall's variation round the ring (the harmonics of outer minus inner)
    cleared of the sectors' noise (``noise``: the variance of the two lines' mean radii; a harmonic
    coefficient's is twice that), so that noise does not widen the thinnest and thickest wall or
    move the outer line's centre off the lumen's. The first harmonic (an eccentric wall) is kept
    whole where it stands out of its noise by ECCENTRIC_SIGNIFICANCE and dropped otherwise; the
    second is shrunk by the share of its power that the noise explains. The lumen's line, whose
    edge stands out far more, is kept. Also says whether the first harmonic was kept: never where
    ``eccentric_allowed`` is false."""
    wall = coef_out - coef_in
    first = wall[1:3]
    eccentric = eccentric_allowed and float(first @ first) > ECCENTRIC_SIGNIFICANCE * SECTOR_NOISE * 2.0 * noise
    if not eccentric:
        first[:] = 0.0
    for k in range(2, HARMONICS + 1):
        wall[2 * k - 1:2 * k + 1] *= _shrunk_gain(wall[2 * k - 1:2 * k + 1], 2.0 * noise)
    return coef_in, coef_in + wall, eccentric


def _harmonic_line(center: np.ndarray, coef: np.ndarray, count: int = RAYS) -> np.ndarray:
    theta = np.arange(count) * (2 * np.pi / count)
    radius = _design(theta) @ coef
    line = center + radius[:, None] * np.column_stack([np.sin(theta), np.cos(theta)])
    return np.vstack([line, line[:1]])


def _step_position(profile: np.ndarray, u: np.ndarray, before: np.ndarray, after: np.ndarray,
                   reach: Any) -> np.ndarray:
    """Per row, where a blurred step from level ``before`` to ``after`` lies within u = -reach ..
    reach: -reach plus the integral of (profile - after) / (before - after) over the span. For a
    step of any symmetric blur that is where the profile is half-way between the levels; being
    linear in the profile, the speckle's noise moves it without bias (no crossing to pick among
    the noise's). NaN where the levels hardly differ."""
    reach = np.broadcast_to(reach, (len(profile),))
    span = np.abs(u)[None, :] <= reach[:, None] + 1e-9
    contrast = before - after
    share = (profile - after[:, None]) / np.where(np.abs(contrast) > 0, contrast, np.nan)[:, None]
    inside = np.where(span, np.clip(share, -0.5, 1.5), 0.0)
    position = -reach + inside.sum(axis=1) * STEP
    return np.where(np.abs(contrast) > 0.1 * np.maximum(np.abs(before), np.abs(after)), position, np.nan)


@dataclass
class _Sides:
    """Along each ray, the intensity about the two lines and the levels on either side of each."""

    about_inner: np.ndarray    #: rays x offsets, intensity at inner line + u, averaged along the line
    about_outer: np.ndarray
    raw_inner: np.ndarray      #: the same before the average
    raw_outer: np.ndarray
    lumen: np.ndarray          #: per ray
    wall_in: np.ndarray        #: the wall's level next to the lumen's edge
    wall_out: np.ndarray       #: the same next to the outer edge
    tissue: np.ndarray


def _sides(intensity: np.ndarray, center: np.ndarray, angles: np.ndarray, r_in: np.ndarray, r_out: np.ndarray,
           u: np.ndarray, along: float, clear: float) -> _Sides:
    """Profiles about each line, averaged along the line over ``along`` rays (Gaussian), and the
    levels over LEVEL_SPAN pixels from ``clear`` pixels beyond each edge on either side."""
    raw_inner, raw_outer = (on_rays(intensity, center, angles, np.maximum(radius[:, None] + u[None, :], 0.0))
                            for radius in (r_in, r_out))
    inner, outer = _round_the_ring(np.stack([raw_inner, raw_outer]), along)

    def mean_over(profile: np.ndarray, low: np.ndarray, high: np.ndarray) -> np.ndarray:
        inside = (u[None, :] >= low[:, None] - 1e-9) & (u[None, :] <= high[:, None] + 1e-9)
        return (profile * inside).sum(axis=1) / np.maximum(inside.sum(axis=1), 1)

    clear = np.broadcast_to(clear, (len(angles),))

    # The wall's level next to each edge, as the other sides' are, but within its own half of the
    # wall; a wall thinner than twice the blur never reaches its level, which is then its middle's.
    half = 0.5 * (r_out - r_in)
    near = np.minimum(clear, np.maximum(half - STEP, 0.0))
    far = np.minimum(clear + LEVEL_SPAN, half)
    lumen_side = np.minimum(clear + LEVEL_SPAN, 0.8 * r_in)
    return _Sides(inner, outer, raw_inner, raw_outer,
                  mean_over(inner, -lumen_side, -np.minimum(clear, 0.5 * lumen_side)),
                  mean_over(inner, near, far),
                  mean_over(outer, -far, -near),
                  mean_over(outer, clear, clear + LEVEL_SPAN))


def _round_the_ring(profiles: np.ndarray, sigma: float) -> np.ndarray:
    """The profiles (... x rays x offsets) averaged round the ring over a Gaussian of ``sigma`` rays:
    a circular convolution, by FFT, with the kernel truncated at four sigma as usual."""
    rays = profiles.shape[-2]
    reach = int(4.0 * sigma + 0.5)
    taps = np.exp(-0.5 * (np.arange(-reach, reach + 1) / sigma) ** 2)
    kernel = np.zeros(rays)
    np.add.at(kernel, np.arange(-reach, reach + 1) % rays, taps / taps.sum())
    spectrum = np.fft.rfft(profiles, axis=-2) * np.fft.rfft(kernel)[:, None]
    return np.fft.irfft(spectrum, rays, axis=-2)


def _wall_beyond_lumen(intensity: np.ndarray, center: np.ndarray, angles: np.ndarray, r_in: np.ndarray,
                       max_wall: float) -> Optional[float]:
    """The wall's thickness from the intensity about the lumen's line: the outer edge where, beyond
    the wall's peak, the drop from the LEVEL_SPAN pixels before a point to the LEVEL_SPAN pixels
    after it is most significant (the drop's mean over the ring against its scatter between
    WALL_SECTORS sectors), at a peak of at least STEP_SIGNIFICANCE. None where no drop within
    ``max_wall`` of the lumen's edge stands out so."""
    u = np.arange(0.0, max_wall + 2 * LEVEL_SPAN + 1e-9, STEP)
    profiles = on_rays(intensity, center, angles, r_in[:, None] + u[None, :])
    sectors = _sector_means(profiles, np.linspace(0, len(angles), WALL_SECTORS + 1).round().astype(int))
    peak = int(np.argmax(np.where(u <= max_wall, sectors.mean(axis=0), -np.inf)))
    span = int(round(LEVEL_SPAN / STEP))
    # Running sums along the offsets: the mean over [a, b) is (sums[b] - sums[a]) / (b - a).
    sums = np.concatenate([np.zeros((WALL_SECTORS, 1)), np.cumsum(sectors, axis=1)], axis=1)
    at = np.arange(peak + int(round(1.0 / STEP)), len(u) - span)   # from a pixel beyond the peak
    at = at[u[at] <= max_wall]
    if len(at) < 3:
        return None
    low = np.maximum(peak, at - span)
    drop = (sums[:, at] - sums[:, low]) / (at - low) - (sums[:, at + span] - sums[:, at]) / span
    significance = drop.mean(axis=0) / np.maximum(drop.std(axis=0, ddof=1), 1e-30) * math.sqrt(WALL_SECTORS)
    # Drops that peak within the span: one that only falls from the wall's peak is its shoulder.
    inner = significance[1:-1]
    peaks = np.nonzero((inner >= STEP_SIGNIFICANCE) & (inner >= significance[:-2]) & (inner >= significance[2:]))[0] + 1
    if not len(peaks):
        return None
    return float(u[at[peaks[np.argmax(significance[peaks])]]] - 0.5 * STEP)


def fit_wall(intensity: np.ndarray, origin: Point, lumen_center: Point, outer: np.ndarray, inner: np.ndarray,
             grain: Tuple[float, float], reach: float = ECHO_REACH, max_wall: Optional[float] = None,
             eccentric_allowed: bool = True) -> Optional[WallFit]:
    """The contours where the intensity is half-way between the two sides' levels, from the lines
    ``outer`` and ``inner`` (frame coordinates) that a level set found; ``intensity`` covers the
    frame from ``origin`` (row, col). None where the lines do not enclose one another along rays.

    Each sector's best pair of blurred steps gives a start, and the whole ring's profile about the
    lumen's line the wall's thickness. Then each line moves, along rays from the lumen's centre, to
    where the step in the intensity about it, averaged along the line over a few grains, is
    half-way between the levels on its two sides; its radius round the ring is fitted by harmonics
    after each move, until the moves settle."""
    center = np.asarray(lumen_center, float)
    angles = np.arange(RAYS) * (2 * np.pi / RAYS)
    r_in = distance_along(inner, center, angles)
    r_out = distance_along(outer, center, angles)
    if not (np.isfinite(r_in).all() and np.isfinite(r_out).all()):
        r_in, r_out = radius_along(inner, center, angles), radius_along(outer, center, angles)
    if not (r_out > r_in + 1.0).all():
        return None
    local = center - np.asarray(origin, float)
    if max_wall is None:
        max_wall = float(np.mean(r_out - r_in)) + reach
    middle, half = 0.5 * (r_in + r_out), 0.5 * (r_out - r_in)
    u = np.arange(-(float(half.max()) + reach), float(half.max()) + reach + 1e-9, STEP)
    profiles = on_rays(intensity, local, angles, np.maximum(middle[:, None] + u[None, :], 0.0))
    wall_radius = float(np.mean(middle))
    count = int(np.clip(round(2 * np.pi * wall_radius / max(SECTOR_GRAINS * max(grain), 4.0)), *SECTOR_COUNT))
    edges = np.linspace(0, RAYS, count + 1).round().astype(int)
    theta = np.array([float(np.mean(angles[edges[k]:edges[k + 1]])) for k in range(count)])
    sin2 = np.sin(theta) ** 2
    blur = np.sqrt((BLUR_PER_GRAIN * grain[0]) ** 2 * sin2 + (BLUR_PER_GRAIN * grain[1]) ** 2 * (1 - sin2))
    # Each sector's own best pair of steps on a grid: where the lines start.
    starts = np.full((count, 2), np.nan)
    for k in range(count):
        rays = slice(edges[k], edges[k + 1])
        h, mid = float(np.mean(half[rays])), float(np.mean(middle[rays]))
        inside = np.abs(u) <= h + reach
        found = _grid_start(mid + u[inside], profiles[rays][:, inside].mean(axis=0),
                            np.ones(int(np.count_nonzero(inside))), float(blur[k]))
        if found is not None:
            starts[k] = found
    good = np.isfinite(starts[:, 0])
    if np.count_nonzero(good) < 2 * HARMONICS + 4:
        return None
    design = _design(angles)
    coef_in = _robust_line(theta[good], starts[good, 0])
    coef_out = _robust_line(theta[good], starts[good, 1])
    # The outer line starts at the wall's thickness beyond the lumen's, read off the whole ring's
    # profile about the lumen's line: a weak wall's step stands out only in that average.
    wall = _wall_beyond_lumen(intensity, local, angles, design @ coef_in, max_wall)
    if wall is not None:
        coef_out = coef_in.copy()
        coef_out[0] += wall

    return settle_wall(intensity, origin, lumen_center, coef_in, coef_out, grain, reach, wall_radius=wall_radius,
                       eccentric_allowed=eccentric_allowed)


def settle_wall(intensity: np.ndarray, origin: Point, lumen_center: Point, coef_in: np.ndarray,
                coef_out: np.ndarray, grain: Tuple[float, float], reach: float = ECHO_REACH,
                passes: int = HALFWAY_PASSES, wall_radius: Optional[float] = None,
                center_passes: int = CENTER_PASSES, rays: int = RAYS,
                hold_eccentricity: bool = False, eccentric_allowed: bool = True) -> Optional[WallFit]:
    """The half-way moves of ``fit_wall`` from given lines: their radii about ``lumen_center``
    (frame coordinates) as harmonic coefficients (``coef_in``, ``coef_out``), at most ``passes``
    moves and ``center_passes`` moves of the lumen's centre along ``rays`` rays, and the standard
    errors. A followed frame starts here from the last frame's lines, and holds their wall's
    eccentricity (``hold_eccentricity``: the outer line's centre moves with the lumen's): a wall's
    shape does not change from frame to frame, and a few passes a frame, frame after frame, let the
    outer line's centre walk off to where the tissue's own inhomogeneity puts a half-way point.
    ``wall_radius`` (the wall's mean radius, which sizes the sectors) defaults to the lines'. The
    outer line's centre is kept off the lumen's only where that stands out of the noise and
    ``eccentric_allowed``."""
    center = np.asarray(lumen_center, float)
    local = center - np.asarray(origin, float)
    angles = np.arange(rays) * (2 * np.pi / rays)
    design = _design(angles)
    coef_in, coef_out = np.array(coef_in, float), np.array(coef_out, float)
    if wall_radius is None:
        wall_radius = 0.5 * float(coef_in[0] + coef_out[0])
    if not wall_radius > 1.0:
        return None
    count = int(np.clip(round(2 * np.pi * wall_radius / max(SECTOR_GRAINS * max(grain), 4.0)), *SECTOR_COUNT))
    edges = np.linspace(0, rays, count + 1).round().astype(int)
    # The steps' half-way points, the profiles averaged along the line over ALONG_GRAINS lateral grains.
    ray_sin2 = np.sin(angles) ** 2
    clear = np.maximum(CLEAR_BLURS * np.sqrt((BLUR_PER_GRAIN * grain[0]) ** 2 * ray_sin2
                                             + (BLUR_PER_GRAIN * grain[1]) ** 2 * (1 - ray_sin2)), 1.0)
    along_rays = ALONG_GRAINS * max(grain) / (wall_radius * 2 * np.pi / rays)
    u = np.arange(-reach, reach + 1e-9, STEP)
    move_in = move_out = np.zeros(rays)
    last, gain = None, np.ones(2 * len(coef_in))
    for _ in range(passes):
        r_in, r_out = design @ coef_in, design @ coef_out
        if not (r_out > r_in + 1.0).all() or not (r_in > 1.0).all():
            return None
        sides = _sides(intensity, local, angles, r_in, r_out, u, along_rays, clear)
        move_in = -_step_position(sides.about_inner[:, ::-1], u, sides.wall_in, sides.lumen, clear)
        move_out = _step_position(sides.about_outer, u, sides.wall_out, sides.tissue, clear)
        if np.count_nonzero(np.isfinite(move_in)) < rays // 4 or np.count_nonzero(np.isfinite(move_out)) < rays // 4:
            return None
        raw = np.concatenate([_plain_fit(angles, move_in), _plain_fit(angles, move_out)])
        if last is not None:
            gain = np.where(raw * last < 0, TURN_BACK * gain, gain)
        last = raw
        step_in, step_out = np.split(gain * raw, 2)
        if hold_eccentricity:
            step_out[1:3] = step_in[1:3]
        coef_in, coef_out = coef_in + step_in, coef_out + step_out
        if max(np.abs(step_in).max(), np.abs(step_out).max()) < 0.02:
            break
    shift = _lumen_shift(intensity, local, angles, coef_in, coef_out, clear, reach, center_passes)
    if shift is not None:
        coef_in = coef_in.copy()
        coef_in[1:3] += shift
        if hold_eccentricity:
            coef_out = coef_out.copy()
            coef_out[1:3] += shift
    r_in, r_out = design @ coef_in, design @ coef_out
    if not (r_out > r_in + 1.0).all():
        return None
    # Standard errors from independent sectors (about two grains of arc each): each sector's own
    # steps about the final lines, at the averaged levels.
    sides = _sides(intensity, local, angles, r_in, r_out, u, along_rays, clear)
    sector_in = -_step_position(_sector_means(sides.raw_inner, edges)[:, ::-1], u, sides.wall_in[edges[:-1]],
                                sides.lumen[edges[:-1]], clear[edges[:-1]])
    sector_out = _step_position(_sector_means(sides.raw_outer, edges), u, sides.wall_out[edges[:-1]],
                                sides.tissue[edges[:-1]], clear[edges[:-1]])
    var_in, var_out, var_wall = (_sector_variance(values) for values in (sector_in, sector_out, sector_out - sector_in))
    settled_in, settled_out = coef_in, coef_out
    coef_in, coef_out = _shrunk_shape(coef_in, coef_out, var_in)
    coef_in, coef_out, eccentric = _shrunk_wall(coef_in, coef_out, var_in + var_out, eccentric_allowed)
    outer_steps = (sides.wall_out - sides.tissue) > 0.2 * np.maximum(sides.wall_out, sides.tissue)
    inner_steps = (sides.wall_in - sides.lumen) > 0.2 * np.maximum(sides.wall_in, sides.lumen)
    return WallFit(_harmonic_line(center, coef_out), _harmonic_line(center, coef_in),
                   float(np.mean(outer_steps & np.isfinite(move_out))), float(np.mean(inner_steps & np.isfinite(move_in))),
                   (math.sqrt(2.0 * var_out),) * 2, math.sqrt(var_out), math.sqrt(var_in), math.sqrt(var_wall),
                   float(np.median(sides.wall_out / np.maximum(sides.tissue, 1e-30))),
                   float(np.median(sides.wall_in / np.maximum(sides.lumen, 1e-30))),
                   _tissue_beyond(intensity, local, angles, r_out, clear, sides.tissue),
                   (float(center[0]), float(center[1])), settled_in, settled_out, eccentric, shift is not None)


def _tissue_beyond(intensity: np.ndarray, center: np.ndarray, angles: np.ndarray, r_out: np.ndarray,
                   clear: np.ndarray, tissue: np.ndarray) -> float:
    """How much brighter the tissue's level next to the outer edge is than the level LEVEL_SPAN
    pixels farther out (median over the rays): about 1 where the edge is the wall's end, and the
    wall's own contrast where the edge was placed inside the wall."""
    span = np.arange(0.0, LEVEL_SPAN + 1e-9, STEP)
    far = on_rays(intensity, center, angles, (r_out + clear + LEVEL_SPAN + 2.0)[:, None] + span[None, :]).mean(axis=1)
    return float(np.median(tissue / np.maximum(far, 1e-30)))


def line_coefficients(line: np.ndarray, center: Point) -> Optional[np.ndarray]:
    """A closed line's radius about ``center`` along the fit's rays, as its harmonic coefficients
    (None where a ray misses it): where a followed frame's lines start."""
    angles = np.arange(RAYS) * (2 * np.pi / RAYS)
    radius = distance_along(line, np.asarray(center, float), angles)
    if not np.isfinite(radius).all():
        return None
    return np.linalg.lstsq(_design(angles), radius, rcond=None)[0]


def _sector_means(profiles: np.ndarray, edges: np.ndarray) -> np.ndarray:
    """The mean profile of each sector's rays (rays edges[k] to edges[k + 1])."""
    return np.add.reduceat(profiles, edges[:-1], axis=0) / np.diff(edges)[:, None]


def _lumen_shift(intensity: np.ndarray, center: np.ndarray, angles: np.ndarray, coef_in: np.ndarray,
                 coef_out: np.ndarray, clear: np.ndarray, reach: float, passes: int) -> Optional[np.ndarray]:
    """The move of the lumen's line's first harmonic (cos, sin coefficients) that matches each
    ray's intensity profile about it to the mean profile of the rays about it and its opposite one:
    per ray speckle's likelihood shift along the mean profile's log slope, fitted round the ring
    weighted by the slope's power (sharp edges, the axial ones, pin the line more). None where it
    fails."""
    design = _design(angles)
    count = len(angles)
    r_out = design @ coef_out
    r_mid = 0.5 * (design @ coef_in + r_out)
    wall = float(np.median(on_rays(intensity, center, angles, r_mid[:, None] + np.linspace(-1.0, 1.0, 5)[None, :])))
    if not wall > 0:
        return None
    floored = intensity + LUMEN_FLOOR * wall
    u = np.arange(-(reach + LEVEL_SPAN), reach + LEVEL_SPAN + 1e-9, STEP)
    smooth = TEMPLATE_ARC * count / (2 * np.pi)
    total = np.zeros(2)
    for _ in range(passes):
        coef = coef_in.copy()
        coef[1:3] += total
        r_in = design @ coef
        if not (r_in > 1.0).all() or not (r_out > r_in).all():
            return None
        low, high = -np.minimum(clear + LEVEL_SPAN, 0.8 * r_in), 0.5 * (r_out - r_in)
        # Only the offsets some ray uses, and one beyond at either end for the slopes there.
        used = u[(u >= float(low.min()) - 1.5 * STEP) & (u <= float(high.max()) + 1.5 * STEP)]
        profile = on_rays(floored, center, angles, np.maximum(r_in[:, None] + used[None, :], 0.0))
        mask = (used[None, :] >= low[:, None]) & (used[None, :] <= high[:, None])
        # The template: rays and their opposite ones, so that it holds no first harmonic of its own.
        # It spans every offset sampled, so that its slope holds up to each window's ends.
        template = np.maximum(_round_the_ring(profile + np.roll(profile, count // 2, axis=0), smooth) / 2.0, 1e-30)
        slope = np.where(mask, np.gradient(np.log(template), STEP, axis=1), 0.0)
        power = (slope * slope).sum(axis=1)
        if not power.sum() > 0:
            return None
        shift = -(slope * (profile / template - 1.0)).sum(axis=1) / np.maximum(power, 1e-30)
        basis = design[:, :3]
        step = np.linalg.solve((basis * power[:, None]).T @ basis, (basis * power[:, None]).T @ shift)[1:3]
        if not np.isfinite(step).all():
            return None
        total = total + step
        if np.abs(step).max() < 0.005:
            break
    return total if float(np.hypot(*total)) <= MAX_SHIFT else None


def _plain_fit(angles: np.ndarray, values: np.ndarray) -> np.ndarray:
    """Least-squares harmonics of the finite values (a plain mean, which speckle's skew does not bias)."""
    keep = np.isfinite(values)
    return np.linalg.lstsq(_design(angles[keep]), values[keep], rcond=None)[0]


def _sector_variance(values: np.ndarray) -> float:
    """Variance of the mean of the sectors' values about their harmonics, the sectors independent."""
    keep = np.isfinite(values)
    count = int(np.count_nonzero(keep))
    if count < 2 * HARMONICS + 3:
        return float("nan")
    theta = (np.arange(len(values)) + 0.5) * (2 * np.pi / len(values))
    design = _design(theta[keep])
    residual = values[keep] - design @ np.linalg.lstsq(design, values[keep], rcond=None)[0]
    return float(residual @ residual) / (count - design.shape[1]) / count
