"""Ring-segmentation quality on phantoms with known truth: qelto against two scikit-image peers.

Not a test. For each single-frame phantom (benchmarks/phantoms.py: the round families and the
shaped ones) it runs
  - qelto: qelto_tools.measure_ring(image, center, radius) on the stored image;
  - GAC: scikit-image's morphological geodesic active contour, two contours (see gac_labels);
  - Chan-Vese: scikit-image's morphological Chan-Vese, one two-phase run (see chan_vese_labels);
and scores each against the truth: ring Dice, centre error (centroid of the filled outer
boundary), lumen-centre error, wall-thickness error (equal-area radii), thinnest and thickest wall
along 360 rays from the lumen centroid, failures and time per frame. The peers' figures come from
their labels; qelto's from its result, where it has them (RingResult's lumen_center,
thickness_min, thickness_max; otherwise "n/a" with the same figures from its contours beside).
Where RingResult has standard errors (center_se, outer_radius_se, inner_radius_se, thickness_se),
the calibration section shows how often the truth lies within 1.96 se on the ok frames.
For the sequences it runs qelto_tools.track_ring against GAC restarted on each frame at the
previous centre and radius. The peers get each storage kind as float, rescaled by percentiles,
and one fixed setting each, tuned on the round phantoms of another seed (seed 1).

B-mode frames (benchmarks/bmode.py's stored sets): qelto with modality="bmode" (the dynamic range
estimated, and given the true one) and as plain grey levels, beside Chan-Vese, GAC and a Hough-circle
peer (hough_labels), with their own settings tuned on the seed-11 set (--tune-bmode); the stored
B-mode sequences with track_ring(..., modality="bmode") against GAC restarted per frame. There
qelto runs on one thread (QELTO_NUM_THREADS=1), as the peers do.

    python benchmarks/bench_quality.py [--seed N] [--quick] [--workers N] [--out DIR]
                                       [--bmode FILE.npz | --no-bmode] [--bmode-sequences FILE.npz]
    python benchmarks/bench_quality.py --bmode-only [--bmode FILE.npz] [--workers N]
    python benchmarks/bench_quality.py --tune-bmode [--workers N]

It writes DIR/quality.md, DIR/quality.png, DIR/calibration.png and DIR/bmode.png (DIR defaults to
benchmarks/results); --bmode-only rewrites only the report's B-mode section and bmode.png. The
working tree's python/ comes first on the path, so the qelto_tools being edited is the one
measured; when its API is missing or raises, the frame counts as a failure and the run goes on.
"""
import argparse
import collections
import concurrent.futures
import dataclasses
import datetime
import math
import os
import pathlib
import platform
import sys
import time
from dataclasses import dataclass

import numpy as np
import skimage
from scipy import ndimage
from skimage import feature, measure, segmentation, transform
from skimage.morphology import convex_hull_image

import bmode
import phantoms

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

METHODS = ("qelto", "GAC", "Chan-Vese")


@dataclass(frozen=True)
class GacSetting:
    iterations: int = 150
    smoothing: int = 2
    threshold: object = "auto"  # balloon acts where the edge map exceeds its 40th percentile
    alpha: float = 1000.0       # inverse_gaussian_gradient steepness
    sigma: float = 1.25         # inverse_gaussian_gradient smoothing, px
    start_scale: float = 1.6    # outer contour starts at this times the click radius
    seed_scale: float = 0.3     # inner contour starts at this times the click radius (at least 2 px)


@dataclass(frozen=True)
class ChanVeseSetting:
    iterations: int = 50
    smoothing: int = 1
    lambda1: float = 1.0
    lambda2: float = 1.0
    sigma: float = 0.75         # Gaussian pre-smoothing of the crop, px


# Picked on seed 1's 66 frames from alpha 100..3000, sigma 1..3, threshold auto / 0.3 / 0.5 / 0.7,
# smoothing 1..3, iterations 100..300, start 1.2..1.6, seed 0.15..0.45 (Chan-Vese: iterations
# 20..80, smoothing 1..3, sigma 0..2, lambda ratios 1:1, 1:2, 2:1, convex hull or hole filling).
GAC = GacSetting()
CHAN_VESE = ChanVeseSetting()
CROP_SCALE, CROP_MARGIN = 1.6, 8   # crop half-side = CROP_SCALE * click radius + CROP_MARGIN
RESCALE_PERCENTILES = (1.0, 99.0)
LAG_FRAMES = 3
MAX_WORKERS = 6
TUNING_SEED = 1     # the peers' settings (and the tools' constants) are tuned on this seed, never on the reported one
SHAPED_TUNING_SEED = 11  # the tools' constants for the shaped families and the standard errors
Z_95 = 1.96
# The figures whose standard errors RingResult gives: (name, its value, its se, the truth's value).
SE_FIGURES = (
    ("centre row", lambda r: r.center[0], lambda r: r.center_se[0], lambda t: t.center[0]),
    ("centre col", lambda r: r.center[1], lambda r: r.center_se[1], lambda t: t.center[1]),
    ("outer radius", lambda r: r.outer_radius, lambda r: r.outer_radius_se, lambda t: t.outer_radius),
    ("inner radius", lambda r: r.inner_radius, lambda r: r.inner_radius_se, lambda t: t.inner_radius),
    ("thickness", lambda r: r.thickness, lambda r: r.thickness_se, lambda t: t.thickness),
)


# ---- crops shared by the peers ----

def reflected(index, size):
    period = 2 * (size - 1)
    index = np.mod(index, period)
    return np.where(index > size - 1, period - index, index)


def crop_around(image, center, radius):
    """Square crop around the click, reflected at the frame border, as float rescaled by
    percentiles to 0..1; and the frame position of its pixel (0, 0)."""
    half = int(math.ceil(CROP_SCALE * radius)) + CROP_MARGIN
    origin = (int(round(center[0])) - half, int(round(center[1])) - half)
    rows = reflected(np.arange(origin[0], origin[0] + 2 * half + 1), image.shape[0])
    cols = reflected(np.arange(origin[1], origin[1] + 2 * half + 1), image.shape[1])
    crop = image[np.ix_(rows, cols)].astype(float)
    low, high = np.percentile(crop, RESCALE_PERCENTILES)
    return np.clip((crop - low) / max(high - low, 1e-12), 0.0, 1.0), origin


def disk(shape, center, radius):
    rows, cols = np.ogrid[:shape[0], :shape[1]]
    return (rows - center[0]) ** 2 + (cols - center[1]) ** 2 <= radius ** 2


def to_frame(crop_labels, origin, shape):
    """Crop labels pasted into a frame of this shape (the reflected part is dropped)."""
    labels = np.zeros(shape, np.uint8)
    r0, c0 = max(origin[0], 0), max(origin[1], 0)
    r1 = min(origin[0] + crop_labels.shape[0], shape[0])
    c1 = min(origin[1] + crop_labels.shape[1], shape[1])
    labels[r0:r1, c0:c1] = crop_labels[r0 - origin[0]:r1 - origin[0], c0 - origin[1]:c1 - origin[1]]
    return labels


def ring_labels(outer, inner):
    inner = inner & outer
    return np.where(inner, 2, np.where(outer, 1, 0)).astype(np.uint8)


# ---- the peers ----

def gac_labels(image, center, radius, s=GAC):
    """Morphological GAC on inverse_gaussian_gradient of the crop: the outer contour shrinks
    (balloon -1) from a disk of start_scale x the click radius, the inner one grows (balloon +1)
    from a small disk at the click. Wall = outer region minus inner region."""
    crop, origin = crop_around(image, center, radius)
    edges = segmentation.inverse_gaussian_gradient(crop, alpha=s.alpha, sigma=s.sigma)
    at = (center[0] - origin[0], center[1] - origin[1])
    run = lambda start, balloon: segmentation.morphological_geodesic_active_contour(
        edges, s.iterations, start.astype(np.int8), smoothing=s.smoothing, threshold=s.threshold,
        balloon=balloon).astype(bool)
    outer = run(disk(crop.shape, at, s.start_scale * radius), -1)
    inner = run(disk(crop.shape, at, max(2.0, s.seed_scale * radius)), 1)
    return to_frame(ring_labels(outer, inner), origin, image.shape)


def chan_vese_labels(image, center, radius, s=CHAN_VESE):
    """Morphological Chan-Vese on the pre-smoothed crop, started from a checkerboard (a contour
    started from the click disk moves only at its edge and never opens the lumen). The wall
    differs from both lumen and background, so the two phases settle as wall against the rest;
    the wall phase is the one that does not hold most of the crop's border. Its connected part
    with the most pixels between 0.5 and 1.5 x the click radius is the wall; that part with its
    holes filled is the outer region (its convex hull where a faded wall leaves no hole), and the
    largest non-wall part inside it is the lumen."""
    crop, origin = crop_around(image, center, radius)
    smooth = ndimage.gaussian_filter(crop, s.sigma)
    at = (center[0] - origin[0], center[1] - origin[1])
    phase = segmentation.morphological_chan_vese(
        smooth, s.iterations, init_level_set="checkerboard", smoothing=s.smoothing,
        lambda1=s.lambda1, lambda2=s.lambda2).astype(bool)
    border = np.concatenate([phase[0], phase[-1], phase[:, 0], phase[:, -1]])
    wall_phase = ~phase if border.mean() > 0.5 else phase
    parts, count = ndimage.label(wall_phase)
    if count == 0:
        return np.zeros(image.shape, np.uint8)
    near = disk(crop.shape, at, 1.5 * radius) & ~disk(crop.shape, at, 0.5 * radius)
    wall = parts == 1 + np.argmax(np.bincount(parts[near], minlength=count + 1)[1:])
    outer = ndimage.binary_fill_holes(wall)
    if not (outer & ~wall).any():
        outer = convex_hull_image(wall)
    holes, count = ndimage.label(outer & ~wall)
    lumen = holes == 1 + np.argmax(np.bincount(holes.ravel())[1:]) if count else np.zeros_like(wall)
    return to_frame(ring_labels(wall | lumen, lumen), origin, image.shape)


@dataclass(frozen=True)
class HoughSetting:
    sigma: float = 3.0              # Canny smoothing, px
    low: float = 0.7                # Canny hysteresis thresholds, quantiles of the gradient magnitude
    high: float = 0.9
    outer_range: tuple = (1.0, 1.45)  # outer radii tried, x click radius; lower, the lumen's edge wins
    reach: float = 0.3              # outer centre within this x click radius of the click
    inner_low: float = 0.3          # inner radii from this x the outer radius ...
    min_wall: float = 0.1           # ... up to (1 - this) x it, so that the outer edge's own band is not taken
    offset: float = 0.3             # inner centre within this x the outer radius of the outer centre


HOUGH = HoughSetting()


def strongest_circle(edges, radii, near, reach):
    """Centre and radius of the strongest normalised Hough circle whose centre lies within `reach` of `near`."""
    radii = radii[radii >= 2]
    if radii.size == 0:
        raise ValueError("no radius to try")
    votes = transform.hough_circle(edges, radii)
    votes = votes * disk(edges.shape, near, max(reach, 1.5))[None]
    k, row, col = np.unravel_index(np.argmax(votes), votes.shape)
    return np.array([row, col], float), float(radii[k])


def hough_labels(image, center, radius, s=HOUGH):
    """Two Hough circles on a Canny edge map of the crop: the outer one the strongest near the click
    radius with its centre near the click, the inner one the strongest smaller one about the outer
    centre. Wall = between them. Radii are whole pixels."""
    crop, origin = crop_around(image, center, radius)
    edges = feature.canny(crop, sigma=s.sigma, low_threshold=s.low, high_threshold=s.high, use_quantiles=True)
    at = (center[0] - origin[0], center[1] - origin[1])
    low, high = (int(round(f * radius)) for f in s.outer_range)
    outer_at, outer_r = strongest_circle(edges, np.arange(low, high + 1), at, s.reach * radius)
    inner_radii = np.arange(int(round(s.inner_low * outer_r)), int((1.0 - s.min_wall) * outer_r) + 1)
    inner_at, inner_r = strongest_circle(edges, inner_radii, outer_at, s.offset * outer_r)
    outer, inner = disk(crop.shape, outer_at, outer_r), disk(crop.shape, inner_at, inner_r)
    return to_frame(ring_labels(outer, inner), origin, image.shape)


# ---- scoring ----

RAY_ANGLES = np.radians(np.arange(phantoms.RAYS) * (360.0 / phantoms.RAYS))


@dataclass
class Outcome:
    failed: bool
    reason: str = ""
    dice: float = 0.0
    center_error: float = math.nan
    thickness_error: float = math.nan
    # The method's own lumen centre and thinnest / thickest wall (qelto: RingResult's, NaN while it has none).
    lumen_error: float = math.nan
    thickness_min_error: float = math.nan
    thickness_max_error: float = math.nan
    # qelto: the same three figures from its contours, for comparison while RingResult lacks them.
    contour_errors: tuple = (math.nan, math.nan, math.nan)
    seconds: float = math.nan
    # Signed errors of the equal-area outer and inner radii (qelto: RingResult's radii).
    outer_error: float = math.nan
    inner_error: float = math.nan
    dynamic_range: float = math.nan  # qelto B-mode: the dB its grey levels span, given or estimated
    suspicion: str = ""  # qelto: why a result is suspect, in its reason's first words
    status: str = ""
    level_set_calls: float = math.nan
    z: dict = None              # qelto, ok frames: error / se per SE_FIGURES name (NaN: no se)
    bad_se: bool = False        # qelto, ok frame: an se that is zero or not finite
    labels: np.ndarray = None


def centroid(labels):
    return np.array(ndimage.center_of_mass(labels > 0))


def equal_area_thickness(labels):
    return math.sqrt(np.count_nonzero(labels) / math.pi) - math.sqrt(np.count_nonzero(labels == 2) / math.pi)


def polygon_centroid(polygon):
    """Centroid of the area a closed polygon (N x 2, row / col) encloses."""
    y, x = polygon[:, 0], polygon[:, 1]
    cross = x[:-1] * y[1:] - x[1:] * y[:-1]
    area = cross.sum() / 2.0
    return np.array([((y[:-1] + y[1:]) * cross).sum(), ((x[:-1] + x[1:]) * cross).sum()]) / (6.0 * area)


def ray_distances(polygon, start, farthest):
    """Distance from `start` along each of RAY_ANGLES to the polygon (closed, N x 2): the farthest
    or the nearest crossing; NaN where a ray misses it."""
    p, edge = polygon[:-1], np.diff(polygon, axis=0)
    u = np.column_stack([np.sin(RAY_ANGLES), np.cos(RAY_ANGLES)])
    w = p - np.asarray(start)
    cross = lambda a, b: a[..., 0] * b[..., 1] - a[..., 1] * b[..., 0]  # noqa: E731
    denom = cross(u[:, None, :], edge[None, :, :])
    with np.errstate(divide="ignore", invalid="ignore"):
        t = cross(w[None, :, :], edge[None, :, :]) / denom
        s = cross(w[None, :, :], u[:, None, :]) / denom
    hit = (denom != 0) & (s >= 0) & (s < 1) & (t > 0)
    t = np.where(hit, t, -np.inf if farthest else np.inf)
    d = t.max(axis=1) if farthest else t.min(axis=1)
    return np.where(np.isfinite(d), d, np.nan)


def ring_figures(outer, inner):
    """Lumen centre and thinnest / thickest wall along the rays from it, from two closed polygons."""
    lumen = polygon_centroid(inner)
    walls = ray_distances(outer, lumen, True) - ray_distances(inner, lumen, False)
    if np.isnan(walls).any():
        return lumen, math.nan, math.nan
    return lumen, float(walls.min()), float(walls.max())


def mask_line(mask):
    """The longest iso-line at 0.5 of a mask, closed (the mask is padded so that it closes)."""
    lines = measure.find_contours(np.pad(mask.astype(float), 1), 0.5)
    if not lines:
        return None
    line = max(lines, key=len) - 1.0
    return line if np.array_equal(line[0], line[-1]) else np.vstack([line, line[:1]])


def label_figures(labels):
    outer, inner = mask_line(labels > 0), mask_line(labels == 2)
    if outer is None or inner is None or len(inner) < 4:
        return None, math.nan, math.nan
    return ring_figures(outer, inner)


def figure_errors(figures, truth):
    lumen, thinnest, thickest = figures
    return ((math.nan if lumen is None else float(np.hypot(*(np.asarray(lumen) - truth.lumen_center)))),
            abs(thinnest - truth.thickness_min), abs(thickest - truth.thickness_max))


def scored(labels, truth, seconds, thickness=None, radii=None):
    """Outcome of one frame's labels against the truth; an empty wall is a failure. `thickness` and
    the (outer, inner) `radii` are the method's own where it has them, else equal-area ones."""
    wall = labels == 1
    if not wall.any():
        return Outcome(True, "empty wall", seconds=seconds)
    dice = 2.0 * np.count_nonzero(wall & truth.wall) / (np.count_nonzero(wall) + np.count_nonzero(truth.wall))
    thickness = equal_area_thickness(labels) if thickness is None else float(thickness)
    if radii is None or None in radii:
        radii = (math.sqrt(np.count_nonzero(labels) / math.pi), math.sqrt(np.count_nonzero(labels == 2) / math.pi))
    lumen, thinnest, thickest = figure_errors(label_figures(labels), truth)
    return Outcome(False, dice=dice, center_error=float(np.hypot(*(centroid(labels) - truth.center))),
                   thickness_error=abs(thickness - truth.thickness), lumen_error=lumen,
                   thickness_min_error=thinnest, thickness_max_error=thickest, seconds=seconds,
                   outer_error=float(radii[0]) - truth.outer_radius, inner_error=float(radii[1]) - truth.inner_radius)


def qelto_labels(result, shape):
    """A qelto result's labels, or the reason it counts as a failure."""
    if result.status == "error":
        return None, f"status error: {result.reason}"
    if result.labels is None:
        return None, f"no labels (status {result.status})"
    labels = np.asarray(result.labels)
    if labels.shape != shape:
        return None, f"labels of shape {labels.shape}, frame {shape}"
    return labels, ""


def qelto_figures(outcome, result, truth):
    """qelto's own lumen centre and thinnest / thickest wall where RingResult has them, the same
    from its contours, and error / se of SE_FIGURES on an ok frame."""
    api = (getattr(result, "lumen_center", None), getattr(result, "thickness_min", None),
           getattr(result, "thickness_max", None))
    lumen, thinnest, thickest = figure_errors(
        (api[0], math.nan if api[1] is None else float(api[1]), math.nan if api[2] is None else float(api[2])), truth)
    outcome.lumen_error, outcome.thickness_min_error, outcome.thickness_max_error = lumen, thinnest, thickest
    if result.outer_contour is not None and result.inner_contour is not None:
        outcome.contour_errors = figure_errors(
            ring_figures(np.asarray(result.outer_contour, float), np.asarray(result.inner_contour, float)), truth)
    if result.status != "ok":
        return
    outcome.z = {}
    for name, value, se, true in SE_FIGURES:
        try:
            error, spread = float(value(result)) - true(truth), float(se(result))
        except (AttributeError, TypeError, IndexError):
            outcome.z[name] = math.nan   # RingResult has no se for it (yet)
            continue
        if not math.isfinite(spread) or spread <= 0:
            outcome.bad_se, outcome.z[name] = True, math.nan
        else:
            outcome.z[name] = error / spread


def run_qelto(case, **options):
    """qelto on one case; `options` go to measure_ring as they are (modality, dynamic_range)."""
    start = time.perf_counter()
    try:  # the API is young: anything it raises, or a result that cannot be read, is a failure
        from qelto_tools import measure_ring
        result = measure_ring(case.image, case.click_center, case.click_radius, **options)
        seconds = time.perf_counter() - start
        labels, reason = qelto_labels(result, case.image.shape)
        outcome = (Outcome(True, reason, seconds=seconds) if labels is None
                   else scored(labels, case.truth, seconds, result.thickness,
                               (result.outer_radius, result.inner_radius)))
        outcome.status, outcome.level_set_calls = result.status, float(result.level_set_calls)
        outcome.suspicion = " ".join(result.reason.split()[:6]) if result.status == "suspect" else ""
        dynamic_range = getattr(result, "dynamic_range", None)
        outcome.dynamic_range = math.nan if dynamic_range is None else float(dynamic_range)
        if labels is not None:
            qelto_figures(outcome, result, case.truth)
        outcome.labels = labels
        return outcome
    except Exception as error:
        return Outcome(True, f"{type(error).__name__}: {error}", seconds=time.perf_counter() - start)


def run_peer(segment, case):
    start = time.perf_counter()
    try:
        labels = segment(case.image, case.click_center, case.click_radius)
    except Exception as error:
        return Outcome(True, f"{type(error).__name__}: {error}", seconds=time.perf_counter() - start)
    outcome = scored(labels, case.truth, time.perf_counter() - start)
    outcome.labels = labels
    return outcome


def case_task(case, keep_labels):
    outcomes = {"qelto": run_qelto(case), "GAC": run_peer(gac_labels, case),
                "Chan-Vese": run_peer(chan_vese_labels, case)}
    if not keep_labels:
        for outcome in outcomes.values():
            outcome.labels = None
    return case.name, outcomes


# ---- sequences ----

@dataclass
class Track:
    errors: np.ndarray        # centre error per frame, NaN where the frame failed
    seconds_per_frame: float
    reason: str = ""
    dice: np.ndarray = None   # wall Dice per frame, where the sequence has per-frame truth masks
    statuses: tuple = ()      # qelto: status per frame


def frame_dice(labels, seq, k):
    """Wall Dice of frame k's labels, NaN where the sequence has no per-frame truth masks."""
    if not hasattr(seq, "truth"):
        return math.nan
    wall, true = labels == 1, seq.truth(k).wall
    return 2.0 * np.count_nonzero(wall & true) / (np.count_nonzero(wall) + np.count_nonzero(true))


def track_qelto(seq, **options):
    errors, reasons = np.full(len(seq.rings), math.nan), []
    dice = np.zeros(len(seq.rings))
    start = time.perf_counter()
    try:
        from qelto_tools import track_ring
        results = list(track_ring(seq.frames, seq.click_center, seq.click_radius, **options))
        seconds = (time.perf_counter() - start) / len(seq.rings)
        for k, (result, truth) in enumerate(zip(results, seq.centers)):
            labels, reason = qelto_labels(result, seq.frames.shape[1:])
            if labels is None or not (labels == 1).any():
                reasons.append(reason or "empty wall")
                continue
            errors[k] = np.hypot(*(centroid(labels) - truth))
            dice[k] = frame_dice(labels, seq, k)
        if len(results) != len(seq.rings):
            reasons.append(f"{len(results)} results for {len(seq.rings)} frames")
    except Exception as error:
        return Track(np.full(len(seq.rings), math.nan), math.nan, f"{type(error).__name__}: {error}")
    return Track(errors, seconds, "; ".join(sorted(set(reasons))), dice, tuple(r.status for r in results))


def track_gac(seq, setting=GAC):
    """GAC on each frame, started at the previous frame's centre and equal-area outer radius
    (the click on the first frame); a failed frame keeps the previous start."""
    center, radius = np.array(seq.click_center, float), float(seq.click_radius)
    errors, dice = np.full(len(seq.rings), math.nan), np.zeros(len(seq.rings))
    start = time.perf_counter()
    for k, (frame, truth) in enumerate(zip(seq.frames, seq.centers)):
        labels = gac_labels(frame, center, radius, setting)
        if (labels == 1).any():
            center, radius = centroid(labels), math.sqrt(np.count_nonzero(labels) / math.pi)
            errors[k] = np.hypot(*(center - truth))
            dice[k] = frame_dice(labels, seq, k)
    return Track(errors, (time.perf_counter() - start) / len(seq.rings), dice=dice)


def sequence_task(seq, method):
    return seq.name, method, (track_qelto if method == "qelto" else track_gac)(seq)


# ---- report ----

def median(values):
    values = [v for v in values if not math.isnan(v)]
    return float(np.median(values)) if values else math.nan


def fmt(value, digits=3):
    return "–" if value is None or (isinstance(value, float) and math.isnan(value)) else f"{value:.{digits}f}"


def misclicked(case):
    return case.tags["click_offset"] > 0 or case.tags["click_scale"] != 1.0


FIGURES = (("lumen_error", 0), ("thickness_min_error", 1), ("thickness_max_error", 2))


def figure_median(got, method, field, index):
    """Median error of one of the lumen / thinnest / thickest figures; qelto's from RingResult, or
    "n/a" with the same figure from its contours while RingResult has none."""
    value = median([getattr(o, field) for o in got])
    if method != "qelto" or not math.isnan(value) or not got:
        return fmt(value, 2)
    return f"n/a (contours {fmt(median([o.contour_errors[index] for o in got]), 2)})"


def statuses(got):
    ok = sum(o.status == "ok" for o in got)
    return ok, sum(o.status == "suspect" for o in got), sum(o.status == "ok" and o.dice < 0.9 for o in got)


def summary_table(cases, outcomes):
    n = len(cases)
    rows = ["| method | Dice median | Dice ≥ 0.9 | Dice ≥ 0.9, mis-clicked | centre error median, px "
            "| lumen-centre error median, px | thickness error median, px | thinnest wall error median, px "
            "| thickest wall error median, px | failures | ok / suspect | ok with Dice < 0.9 "
            "| time per frame median, s | level_set calls per frame |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    off = [c.name for c in cases if misclicked(c)]
    for method in METHODS:
        got = [outcomes[c.name][method] for c in cases]
        good = sum(o.dice >= 0.9 for o in got)
        good_off = sum(outcomes[name][method].dice >= 0.9 for name in off)
        calls = [o.level_set_calls for o in got if not math.isnan(o.level_set_calls)]
        ok, suspect, wrong = statuses(got)
        lumen, thinnest, thickest = (figure_median(got, method, field, index) for field, index in FIGURES)
        rows.append(f"| {method} | {fmt(median([o.dice for o in got]))} | {good} / {n} "
                    f"| {good_off} / {len(off)} ({fmt(good_off / max(len(off), 1), 2)}) "
                    f"| {fmt(median([o.center_error for o in got]), 2)} | {lumen} "
                    f"| {fmt(median([o.thickness_error for o in got]), 2)} | {thinnest} | {thickest} "
                    f"| {sum(o.failed for o in got)} "
                    + (f"| {ok} / {suspect} | {wrong} " if method == "qelto" else "| | ")
                    + f"| {fmt(median([o.seconds for o in got]), 3)} "
                    f"| {fmt(float(np.mean(calls)) if calls else math.nan, 1) if method == 'qelto' else ''} |")
    return rows


FAMILY_KEYS = ("family", "storage", "polarity", "background", "noise", "radius", "shape", "fade", "border")


def factor_table(cases, outcomes):
    rows = ["| factor | value | N | " + " | ".join(f"{m} Dice median" for m in METHODS) + " |",
            "|---|---|---|" + "---|" * len(METHODS)]
    for key in FAMILY_KEYS:
        for value in sorted({c.tags[key] for c in cases}, key=str):
            group = [c for c in cases if c.tags[key] == value]
            cells = " | ".join(fmt(median([outcomes[c.name][m].dice for c in group])) for m in METHODS)
            rows.append(f"| {key} | {value} | {len(group)} | {cells} |")
    return rows


def by_family(cases):
    groups = {}
    for c in cases:
        groups.setdefault(c.tags["family"], []).append(c)
    return groups


def within(z_values):
    z = np.array([v for v in z_values if not math.isnan(v)])
    return (int(np.sum(np.abs(z) <= Z_95)), z.size)


def family_tables(cases, outcomes):
    """Per family: segmentation beside the peers and qelto's status; then the figures' errors
    (qelto / GAC / Chan-Vese in each cell) and the pooled calibration."""
    three = lambda f: " / ".join(f(m) for m in METHODS)  # noqa: E731
    seg = ["| family | N | Dice median (qelto / GAC / Chan-Vese) | Dice ≥ 0.9 | ok / suspect | ok with Dice < 0.9 "
           "| level_set calls per frame |", "|---|---|---|---|---|---|---|"]
    figs = ["| family | centre error median, px | lumen-centre error median, px | thickness error median, px "
            "| thinnest wall error median, px | thickest wall error median, px | truth within ±1.96 se (pooled) |",
            "|---|---|---|---|---|---|---|"]
    for family, group in by_family(cases).items():
        got = {m: [outcomes[c.name][m] for c in group] for m in METHODS}
        ok, suspect, wrong = statuses(got["qelto"])
        calls = [o.level_set_calls for o in got["qelto"] if not math.isnan(o.level_set_calls)]
        seg.append(f"| {family} | {len(group)} | {three(lambda m: fmt(median([o.dice for o in got[m]])))} "
                   f"| {three(lambda m: str(sum(o.dice >= 0.9 for o in got[m])))} | {ok} / {suspect} | {wrong} "
                   f"| {fmt(float(np.mean(calls)) if calls else math.nan, 1)} |")
        inside, count = within([v for o in got["qelto"] if o.z for v in o.z.values()])
        error = lambda field: three(lambda m: fmt(median([getattr(o, field) for o in got[m]]), 2))  # noqa: E731
        lumen, thinnest, thickest = (three(lambda m: figure_median(got[m], m, field, index)) for field, index in FIGURES)
        figs.append(f"| {family} | {error('center_error')} | {lumen} | {error('thickness_error')} | {thinnest} "
                    f"| {thickest} | {f'{inside} / {count} ({inside / count:.2f})' if count else 'n/a'} |")
    return seg + [""] + figs


def calibration_table(cases, outcomes, method="qelto"):
    """Per figure, over qelto's ok frames: how often |error / se| <= 1.96."""
    ok = [outcomes[c.name][method] for c in cases if outcomes[c.name][method].status == "ok"]
    rows = ["| figure | ok frames with an se | truth within ±1.96 se | median \\|error / se\\| |", "|---|---|---|---|"]
    pooled = []
    for name, *_ in SE_FIGURES:
        z = [o.z[name] for o in ok if o.z]
        inside, count = within(z)
        pooled += z
        finite = [abs(v) for v in z if not math.isnan(v)]
        rows.append(f"| {name} | {count} / {len(ok)} | " + (f"{inside} ({inside / count:.3f})" if count else "n/a")
                    + f" | {fmt(median(finite), 2) if finite else 'n/a'} |")
    inside, count = within(pooled)
    rows.append(f"| pooled | {count} / {len(ok) * len(SE_FIGURES)} | "
                + (f"{inside} ({inside / count:.3f})" if count else "n/a") + " | |")
    bad = sum(o.bad_se for o in ok)
    return rows + ["", f"ok frames with an se that is zero or not finite: {bad} / {len(ok)}."]


def case_table(cases, outcomes):
    rows = ["| case | truth R_o / thickness (thinnest..thickest) | qelto status | "
            + " | ".join(f"{m} Dice / centre / thickness err" for m in METHODS) + " |",
            "|---|---|---|" + "---|" * len(METHODS)]
    for c in cases:
        cells = []
        for m in METHODS:
            o = outcomes[c.name][m]
            cells.append(f"fail ({o.reason[:60]})" if o.failed else
                         f"{o.dice:.3f} / {o.center_error:.2f} / {o.thickness_error:.2f}")
        t = c.truth
        rows.append(f"| {c.name} | {t.outer_radius:.1f} / {t.thickness:.1f} ({t.thickness_min:.1f}..{t.thickness_max:.1f}) "
                    f"| {outcomes[c.name]['qelto'].status} | {' | '.join(cells)} |")
    return rows


def track_figures(errors):
    """Mean and worst centre error over the frames that did not fail, and the mean over the last frames."""
    ok, last = errors[~np.isnan(errors)], errors[-LAG_FRAMES:]
    last = last[~np.isnan(last)]
    return (ok.mean() if ok.size else math.nan, ok.max() if ok.size else math.nan,
            last.mean() if last.size else math.nan)


def sequence_tables(sequences, tracks):
    methods = ("qelto", "GAC")
    total = ["| method | mean centre error, px | worst, px | mean over the last frames, px | failed frames "
             "| time per frame median, s |", "|---|---|---|---|---|---|"]
    for m in methods:
        errors = np.concatenate([tracks[s.name][m].errors for s in sequences])
        last = np.concatenate([tracks[s.name][m].errors[-LAG_FRAMES:] for s in sequences])
        mean, worst, _ = track_figures(errors)
        lag = track_figures(last)[0]
        total.append(f"| {m} | {fmt(mean, 2)} | {fmt(worst, 2)} | {fmt(lag, 2)} | {np.isnan(errors).sum()} / {errors.size} "
                     f"| {fmt(median([tracks[s.name][m].seconds_per_frame for s in sequences]), 3)} |")
    rows = ["| sequence | frames | " + " | ".join(f"{m} mean / worst / last {LAG_FRAMES}, px | {m} failed frames"
                                                for m in methods) + " |",
            "|---|---|" + "---|---|" * len(methods)]
    for seq in sequences:
        cells = []
        for m in methods:
            errors = tracks[seq.name][m].errors
            cells.append(" / ".join(fmt(v, 2) for v in track_figures(errors)) + f" | {np.isnan(errors).sum()}")
        rows.append(f"| {seq.name} | {len(seq.rings)} | {' | '.join(cells)} |")
    return total + [""] + rows


def reasons(cases, outcomes, sequences, tracks):
    lines = []
    qelto = [outcomes[c.name]["qelto"] for c in cases]
    statuses_found = sorted({o.status for o in qelto})
    lines.append("qelto status (frames, Dice median): " + ", ".join(
        f"{s or 'none'} {sum(o.status == s for o in qelto)} ({fmt(median([o.dice for o in qelto if o.status == s]))})"
        for s in statuses_found) + ".")
    wrong = [c.name for c in cases if outcomes[c.name]["qelto"].status == "ok" and outcomes[c.name]["qelto"].dice < 0.9]
    if wrong:
        lines.append("qelto ok with Dice < 0.9: " + ", ".join(
            f"{name} ({outcomes[name]['qelto'].dice:.3f})" for name in wrong) + ".")
    for method in METHODS:
        found = sorted({outcomes[c.name][method].reason for c in cases if outcomes[c.name][method].failed})
        found = [r[:160] for r in found] + [f"{s.name}: {tracks[s.name][method].reason[:160]}" for s in sequences
                                            if method in tracks[s.name] and tracks[s.name][method].reason]
        if found:
            lines.append(f"{method} failure reasons: " + "; ".join(found) + ".")
    return lines


def setting_text(setting):
    return ", ".join(f"{f.name} {getattr(setting, f.name)}" for f in dataclasses.fields(setting))


def write_report(path, args, round_cases, shaped_cases, outcomes, sequences, tracks, workers, seconds):
    date = datetime.datetime.now().replace(microsecond=0).isoformat()
    cases = round_cases + shaped_cases
    lines = [
        "# Ring-segmentation quality on phantoms", "",
        f"Run {date}; {len(os.sched_getaffinity(0))} CPUs available ({os.cpu_count()} on the machine), "
        f"{workers} worker processes; {platform.system()} {platform.machine()}, Python {platform.python_version()}, "
        f"NumPy {np.__version__}, scikit-image {skimage.__version__}. Seed {args.seed}"
        f"{', quick subset' if args.quick else ''}: {len(round_cases)} round frames, {len(shaped_cases)} shaped frames "
        f"({len(by_family(shaped_cases))} families), {len(sequences)} sequences; the whole run took {seconds:.0f} s. "
        "Times are wall-clock per call with the other workers busy.", "",
        f"Seeds: this report is on seed {args.seed}; settings and constants are tuned on seed {TUNING_SEED} "
        f"(the peers' settings on its round frames) and seed {SHAPED_TUNING_SEED} (the tools' constants for the "
        "shaped families and the standard errors), never on the reported seed.", "",
        "Settings:", "",
        f"- GAC (morphological_geodesic_active_contour on inverse_gaussian_gradient): {setting_text(GAC)}. "
        "Outer contour from a disk of start_scale x click radius, balloon -1; inner from a disk of "
        "seed_scale x click radius (at least 2 px) at the click, balloon +1; wall = outer minus inner.",
        f"- Chan-Vese (morphological_chan_vese): {setting_text(CHAN_VESE)}. One two-phase run from a checkerboard; "
        "the wall phase is the one not holding most of the crop border; its connected part with the most pixels "
        "between 0.5 and 1.5 x the click radius is the wall, its filled holes (its convex hull when it has none) "
        "the outer region, the largest non-wall part inside that the lumen.",
        f"- Both peers: a square crop of half-side {CROP_SCALE} x click radius + {CROP_MARGIN} px around the click, "
        f"reflected at the frame border, as float rescaled by the {RESCALE_PERCENTILES} percentiles to 0..1; "
        f"settings tuned once on seed {TUNING_SEED}'s round phantoms.",
        "- qelto: qelto_tools.measure_ring(image, center, radius) on the stored image; its own thickness; "
        "status 'error' counts as a failure.",
        "- Mis-clicked: click centre off by 2 or 5 px, or radius 0.8, 1.2 or 1.3 x the true outer radius. "
        "A failure (exception, error status, empty wall) scores Dice 0 and is left out of the error medians.",
        "- Figures: centre = centroid of the filled outer boundary (the peers: of wall + lumen pixels); lumen centre = "
        "centroid of the filled inner boundary (the peers: of the lumen's iso-line); thinnest / thickest wall = least / "
        "largest of (distance to the outer minus distance to the inner boundary) along 360 rays from the lumen centre. "
        "qelto's lumen centre and thinnest / thickest wall are RingResult's; where it has none they read n/a, with the "
        "same figures from its two contours in brackets.", "",
        "Shaped families (benchmarks/phantoms.py, radii 12–40 px, frames 128–512 px, uint8 / 12-bit / uint16 / float32, "
        "mis-clicks as above): eccentric lumen (walls 2:1 to 4:1, the thinnest ≥ 2 px), irregular outline (two or three "
        "of harmonics 2–5, 5–10 % of the radius; the lumen its own, up to 10 %), a touching neighbour (0–2 px away), "
        "shading (30–60 % of the light lost across the ring), blur (Gaussian PSF sigma 1–2 px), multiplicative "
        "speckle (contrast 0.2–0.4, grain 0.8–1.5 px), photon noise (Poisson, 20–50 counts at the brightest level), "
        "weak lumen edge (30–50 % of the wall's contrast).", "",
        "## All single frames", "", *summary_table(cases, outcomes), "",
        "## Round families", "", *summary_table(round_cases, outcomes), "",
        "## Shaped families", "", *summary_table(shaped_cases, outcomes), "",
        "## Per family", "", *family_tables(cases, outcomes), "",
        "Dice median by factor (round families):", "", *factor_table(round_cases, outcomes), "",
        "## Calibration of the standard errors", "",
        "qelto's ok frames, error / se of each figure against the truth (RingResult's center_se, outer_radius_se, "
        "inner_radius_se, thickness_se; n/a while it has none). About 95 % should lie within ±1.96. "
        "Plot: calibration.png.", "",
        *calibration_table(cases, outcomes), "",
        "## Sequences", "",
        f"Centre error per frame (centroid of wall + lumen against the true centre); last {LAG_FRAMES} frames show the lag.", "",
        *sequence_tables(sequences, tracks), "",
        "## Notes", "", *[f"- {line}" for line in reasons(cases, outcomes, sequences, tracks)], "",
        "## Per case", "", *case_table(cases, outcomes), "",
    ]
    path.write_text("\n".join(lines))


COLORS = {"truth": "lime", "qelto": "red", "GAC": "deepskyblue", "Chan-Vese": "orange"}


def write_figure(path, shown_rows, outcomes, sequences, tracks):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    columns = max([len(row) for row in shown_rows] + [1])
    seq_rows = math.ceil(len(sequences) / columns)
    fig, axes = plt.subplots(len(shown_rows) + seq_rows, columns,
                             figsize=(3.2 * columns, 3.2 * (len(shown_rows) + seq_rows)), squeeze=False)
    for row_axes, shown in zip(axes, shown_rows):
        for ax in row_axes[len(shown):]:
            ax.axis("off")
        for ax, case in zip(row_axes, shown):
            truth = case.truth
            half = int(1.6 * truth.outer_radius) + 4
            r, c = (int(round(v)) for v in truth.center)
            ax.imshow(case.image, cmap="gray", interpolation="nearest")
            for outline in (truth.outer, truth.inner):
                line = outline.polygon(400)
                ax.plot(line[:, 1], line[:, 0], color=COLORS["truth"], lw=1.2)
            for method in METHODS:
                labels = outcomes[case.name][method].labels
                if labels is not None and (labels == 1).any():
                    ax.contour(labels > 0, [0.5], colors=COLORS[method], linewidths=0.8)
                    ax.contour(labels == 2, [0.5], colors=COLORS[method], linewidths=0.8)
            ax.set_xlim(c - half, c + half)
            ax.set_ylim(r + half, r - half)
            ax.set_title(case.name, fontsize=5)
            ax.set_xticks([]), ax.set_yticks([])
    axes[0][0].legend([Line2D([], [], color=COLORS[k]) for k in COLORS], list(COLORS), fontsize=6, loc="lower left")
    seq_axes = axes[len(shown_rows):].ravel()
    for ax in seq_axes[len(sequences):]:
        ax.axis("off")
    for ax, seq in zip(seq_axes, sequences):
        for method in ("qelto", "GAC"):
            ax.plot(tracks[seq.name][method].errors, marker=".", color=COLORS[method], label=method)
        ax.set_title(seq.name, fontsize=7)
        ax.set_xlabel("frame", fontsize=7)
        ax.set_ylabel("centre error, px", fontsize=7)
        ax.tick_params(labelsize=6)
        ax.legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def write_calibration_figure(path, cases, outcomes):
    """Histogram of the pooled error / se against the standard normal, and a normal QQ plot per figure."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from scipy import stats

    ok = [outcomes[c.name]["qelto"] for c in cases if outcomes[c.name]["qelto"].status == "ok" and outcomes[c.name]["qelto"].z]
    z = {name: np.array([o.z[name] for o in ok if not math.isnan(o.z[name])]) for name, *_ in SE_FIGURES}
    fig, (hist, qq) = plt.subplots(1, 2, figsize=(10, 4.2))
    pooled = np.concatenate(list(z.values()))
    if pooled.size == 0:
        for ax in (hist, qq):
            ax.text(0.5, 0.5, "n/a: RingResult has no standard errors yet", ha="center", va="center")
            ax.set_xticks([]), ax.set_yticks([])
    else:
        inside = np.mean(np.abs(pooled) <= Z_95)
        hist.hist(np.clip(pooled, -6, 6), bins=np.linspace(-6, 6, 49), density=True, color="lightgray", edgecolor="gray")
        grid = np.linspace(-6, 6, 300)
        hist.plot(grid, stats.norm.pdf(grid), color="black", lw=1, label="standard normal")
        for edge in (-Z_95, Z_95):
            hist.axvline(edge, color="red", lw=0.8, ls="--")
        hist.set_title(f"error / se, pooled over {len(z)} figures: {inside:.1%} within ±1.96 (n = {pooled.size})", fontsize=8)
        hist.set_xlabel("error / se (clipped to ±6)")
        hist.legend(fontsize=7)
        for name, values in z.items():
            if values.size:
                q = stats.norm.ppf((np.arange(values.size) + 0.5) / values.size)
                qq.plot(q, np.sort(values), ".", ms=3, label=name)
        qq.plot([-3, 3], [-3, 3], color="black", lw=0.8)
        qq.set_ylim(-6, 6)
        qq.set_xlabel("standard normal quantile")
        qq.set_ylabel("error / se")
        qq.set_title("normal QQ per figure (a calibrated se lies on the diagonal)", fontsize=8)
        qq.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def shown_cases(cases):
    """A few round cases for the overlays: clean, noisy speckle, faded, elliptical, near the border."""
    wanted = (lambda t: t["noise"] == 5 and t["family"] == "noise",
              lambda t: t["background"] == "speckle" and t["noise"] == 25,
              lambda t: t["fade"], lambda t: t["shape"] == "ellipse", lambda t: t["border"])
    shown = []
    for test in wanted:
        match = next((c for c in cases if test(c.tags) and c not in shown), None)
        if match:
            shown.append(match)
    return shown or cases[:4]


# ---- B-mode frames (benchmarks/bmode.py) ----

# Picked by mean Dice over tune_bmode's grid (--tune-bmode) on the seed-11 set, never on the reported
# seed-0 set; an earlier grid also tried Hough sigma 1.5 with no min_wall, GAC sigma 1.25 and alpha
# 100, Chan-Vese sigma 0.75 / 2 and 100 iterations, none better. Speckle wants far more smoothing
# than the other frames.
BMODE_TUNING_SET = bmode.DATA / "bmode-seed11.npz"
BMODE_GAC = dataclasses.replace(GAC, alpha=3000.0, sigma=4.0)
BMODE_CHAN_VESE = dataclasses.replace(CHAN_VESE, smoothing=1, lambda2=2.0, sigma=8.0)
BMODE_HOUGH = HOUGH
BMODE_QELTO = (("qelto bmode", dict(modality="bmode")),
               ("qelto bmode, true DR", "true"),
               ("qelto plain", {}))
BMODE_PEERS = (("Hough", hough_labels), ("GAC", gac_labels), ("Chan-Vese", chan_vese_labels))
BMODE_METHODS = tuple(name for name, _ in BMODE_QELTO + BMODE_PEERS)
BMODE_HEADING = "## B-mode frames"
BMODE_COLORS = {"truth": "lime", "qelto bmode": "red", "peer": "deepskyblue"}


def single_thread():
    # qelto's own thread cap, so that its time per frame compares with the single-threaded peers
    os.environ["QELTO_NUM_THREADS"] = "1"


def bmode_options(case, options):
    return dict(modality="bmode", dynamic_range=case.tags["dynamic_range_db"]) if options == "true" else options


def bmode_case_task(case, keep_labels, gac=BMODE_GAC, chan_vese=BMODE_CHAN_VESE, hough=BMODE_HOUGH):
    outcomes = {name: run_qelto(case, **bmode_options(case, options)) for name, options in BMODE_QELTO}
    settings = {"Hough": hough, "GAC": gac, "Chan-Vese": chan_vese}
    for name, segment in BMODE_PEERS:
        outcomes[name] = run_peer(lambda *a, segment=segment, s=settings[name]: segment(*a, s), case)
    for outcome in outcomes.values():
        if not keep_labels:
            outcome.labels = None
    return case.name, outcomes


def peer_task(name, setting, case):
    segment = dict(BMODE_PEERS)[name]
    return run_peer(lambda *a: segment(*a, setting), case).dice


def tune_bmode(workers):
    """Each peer's mean Dice on the tuning set over a small grid; prints the grid and the best setting."""
    cases = bmode.cases(BMODE_TUNING_SET)
    grids = {
        "Hough": [HoughSetting(sigma=g, low=lo, high=hi, outer_range=span, min_wall=w, offset=off)
                  for g in (2.0, 3.0, 4.0) for lo, hi in ((0.7, 0.9), (0.8, 0.95))
                  for span in ((0.75, 1.3), (0.85, 1.3), (0.95, 1.35), (1.0, 1.45)) for w in (0.1, 0.2)
                  for off in (0.15, 0.3)],
        "GAC": [dataclasses.replace(GAC, sigma=g, alpha=a, smoothing=sm, start_scale=st)
                for g in (2.5, 4.0, 6.0) for a in (300.0, 1000.0, 3000.0) for sm in (2, 4) for st in (1.4, 1.6)],
        "Chan-Vese": [dataclasses.replace(CHAN_VESE, sigma=g, smoothing=sm, lambda1=l1, lambda2=l2)
                      for g in (4.0, 6.0, 8.0) for sm in (1, 3) for l1, l2 in ((1.0, 1.0), (1.0, 2.0), (2.0, 1.0))],
    }
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        jobs = {(name, setting): [pool.submit(peer_task, name, setting, c) for c in cases]
                for name, grid in grids.items() for setting in grid}
        scores = {key: [job.result() for job in found] for key, found in jobs.items()}
    for name in grids:
        ranked = sorted((k for k in scores if k[0] == name), key=lambda k: -np.mean(scores[k]))
        for key in ranked[:5]:
            print(f"{name}: mean Dice {np.mean(scores[key]):.3f}, median {np.median(scores[key]):.3f}: {setting_text(key[1])}")
        print(f"best {name} on {len(cases)} frames of {BMODE_TUNING_SET.name}: {ranked[0][1]!r}\n")


def bmode_sequence_task(seq, method):
    track = track_qelto(seq, modality="bmode") if method == "qelto bmode" else track_gac(seq, BMODE_GAC)
    return seq.name, method, track


def load_bmode_sequences(path):
    """The stored sequences, or none and why (the file may not exist yet, or still be being written)."""
    if not path.exists():
        return [], f"{path.name} does not exist"
    try:
        return bmode.sequences(path), ""
    except Exception as error:
        return [], f"{path.name} could not be read ({type(error).__name__}: {error})"


def signed_median(got, field):
    return fmt(median([getattr(o, field) for o in got]), 2)


def bmode_summary_table(cases, outcomes):
    n = len(cases)
    rows = ["| method | Dice median | Dice ≥ 0.9 | \\|thickness error\\| median, px | outer radius error median, px "
            "| inner radius error median, px | centre error median, px | lumen-centre error median, px "
            "| thinnest wall error median, px | thickest wall error median, px | failures | ok / suspect "
            "| ok with Dice < 0.9 / < 0.8 | truth within ±1.96 se (ok frames, pooled) "
            "| \\|DR error\\| median, dB | time per frame median, s |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for method in BMODE_METHODS:
        got = [outcomes[c.name][method] for c in cases]
        lumen, thinnest, thickest = (figure_median(got, "qelto" if method.startswith("qelto") else method, field, index)
                                     for field, index in FIGURES)
        qelto = method.startswith("qelto")
        if qelto:
            ok, suspect, _ = statuses(got)
            low = sum(o.status == "ok" and o.dice < 0.8 for o in got)
            inside, count = within([v for o in got if o.z for v in o.z.values()])
            dr = median([abs(o.dynamic_range - c.tags["dynamic_range_db"]) for o, c in zip(got, cases)])
            own = (f"| {ok} / {suspect} | {statuses(got)[2]} / {low} "
                   f"| {f'{inside} / {count} ({inside / count:.2f})' if count else 'n/a'} "
                   f"| {fmt(dr, 2) if method == 'qelto bmode' else '(given)' if 'true' in method else ''} ")
        else:
            own = "| | | | "
        rows.append(f"| {method} | {fmt(median([o.dice for o in got]))} | {sum(o.dice >= 0.9 for o in got)} / {n} "
                    f"| {signed_median(got, 'thickness_error')} | {signed_median(got, 'outer_error')} "
                    f"| {signed_median(got, 'inner_error')} | {signed_median(got, 'center_error')} | {lumen} "
                    f"| {thinnest} | {thickest} | {sum(o.failed for o in got)} " + own
                    + f"| {fmt(median([o.seconds for o in got]), 3)} |")
    return rows


def bmode_family_table(cases, outcomes):
    rows = ["| family | N | " + " | ".join(f"{m} Dice median" for m in BMODE_METHODS) + " |",
            "|---|---|" + "---|" * len(BMODE_METHODS)]
    for family, group in by_family(cases).items():
        cells = " | ".join(fmt(median([outcomes[c.name][m].dice for c in group])) for m in BMODE_METHODS)
        rows.append(f"| {family} | {len(group)} | {cells} |")
    return rows


def status_counts(found):
    return ", ".join(f"{s} {found.count(s)}" for s in sorted(set(found))) or "–"


def bmode_sequence_table(sequences, tracks):
    methods = ("qelto bmode", "GAC")
    rows = ["| sequence | frames | " + " | ".join(f"{m} centre error mean / max, px | {m} Dice median | {m} failed frames"
                                                for m in methods) + " | qelto statuses |",
            "|---|---|" + "---|---|---|" * len(methods) + "---|"]
    for seq in sequences + [None]:
        cells = []
        for m in methods:
            found = [tracks[s.name][m] for s in (sequences if seq is None else [seq])]
            errors = np.concatenate([t.errors for t in found])
            dice = np.concatenate([t.dice if t.dice is not None else np.full(t.errors.size, math.nan) for t in found])
            mean, worst, _ = track_figures(errors)
            cells.append(f"{fmt(mean, 2)} / {fmt(worst, 2)} | {fmt(median(list(dice)))} | {int(np.isnan(errors).sum())}")
        found = [st for s in (sequences if seq is None else [seq]) for st in tracks[s.name]["qelto bmode"].statuses]
        frames = sum(len(s.rings) for s in sequences) if seq is None else len(seq.rings)
        rows.append(f"| {'all' if seq is None else seq.name} | {frames} | {' | '.join(cells)} | {status_counts(found)} |")
    return rows


def bmode_notes(cases, outcomes, sequences, tracks):
    lines = []
    for method in BMODE_METHODS:
        found = sorted({outcomes[c.name][method].reason[:160] for c in cases if outcomes[c.name][method].failed})
        if found:
            lines.append(f"{method} failure reasons: " + "; ".join(found) + ".")
        why = collections.Counter(outcomes[c.name][method].suspicion for c in cases if outcomes[c.name][method].suspicion)
        if why:
            lines.append(f"{method} suspect for: " + "; ".join(f"{text} ... ({n})" for text, n in why.most_common()) + ".")
        wrong = [c.name for c in cases if outcomes[c.name][method].status == "ok" and outcomes[c.name][method].dice < 0.9]
        if wrong:
            lines.append(f"{method} ok with Dice < 0.9: " + ", ".join(
                f"{name} ({outcomes[name][method].dice:.3f})" for name in wrong) + ".")
    for seq in sequences:
        for method, track in tracks[seq.name].items():
            if track.reason:
                lines.append(f"{seq.name}, {method}: {track.reason[:160]}.")
    return lines


def bmode_case_table(cases, outcomes):
    rows = ["| case | truth R_o / thickness | DR, dB (qelto's estimate) | "
            + " | ".join(f"{m} Dice" for m in BMODE_METHODS) + " |", "|---|---|---|" + "---|" * len(BMODE_METHODS)]
    for c in cases:
        cells = []
        for m in BMODE_METHODS:
            o = outcomes[c.name][m]
            cells.append(f"fail ({o.reason[:50]})" if o.failed else f"{o.dice:.3f}" + (f" {o.status}" if o.status else ""))
        rows.append(f"| {c.name} | {c.truth.outer_radius:.1f} / {c.truth.thickness:.1f} | {c.tags['dynamic_range_db']:.1f} "
                    f"({fmt(outcomes[c.name]['qelto bmode'].dynamic_range, 1)}) | {' | '.join(cells)} |")
    return rows


def best_peer(cases, outcomes):
    return max((name for name, _ in BMODE_PEERS), key=lambda m: median([outcomes[c.name][m].dice for c in cases]))


def bmode_section(args, cases, outcomes, sequences, tracks, sequence_note, workers, seconds):
    date = datetime.datetime.now().replace(microsecond=0).isoformat()
    families = by_family(cases)
    pixels = " / ".join(sorted({f"{case.tags['pixel_mm']:g}" for case in cases}))
    return [
        BMODE_HEADING, "",
        f"Run {date}; {workers} worker processes, QELTO_NUM_THREADS=1 (qelto on one thread, as the peers); {len(cases)} frames "
        f"of {args.bmode.name} ({len(families)} families: {', '.join(f'{f} {len(g)}' for f, g in families.items())}), "
        f"{len(sequences)} sequences of {args.bmode_sequences.name}{f' ({sequence_note})' if sequence_note else ''}; "
        f"this part took {seconds:.0f} s.", "",
        "Frames simulated acoustically by benchmarks/bmode.py (point scatterers, plane waves, delay-and-sum, "
        f"envelope log-compressed over a 40..70 dB dynamic range into uint8; {pixels} mm pixels). Mis-clicks: the "
        "click is off the centre by 0..0.4 mm (0..4 px of 0.1 mm) and its radius 0.85..1.2 x the true outer radius, as "
        "drawn per frame."
        + (f" Speckle reduction: every frame median-filtered over {args.speckle_reduction} x {args.speckle_reduction} "
           "px, as a scanner may." if args.speckle_reduction else "")
        + (f" Coarser pixels: every {args.coarser}th row and column of each frame ({0.1 * args.coarser:g} mm pixels), "
           "the truth, clicks and figures in those pixels." if args.coarser > 1 else "")
        + (f" Interpolated: each frame's grey levels interpolated (bilinear) onto a grid {args.interpolated} times as "
           "fine, as a scanner's display or an export may; the truth, clicks and figures in those pixels."
           if args.interpolated > 1 else "")
        + (f" Margin: each frame black from {args.margin:g} times the vessel's outer radius beyond its centre on "
           f"({', '.join(MARGIN_SIDES)} in turn), as the margin about a scanner's image." if args.margin else "")
        + (f" Gain: every frame's grey levels raised by {args.gain:g} dB of its dynamic range and clipped at 255, as a "
           "scanner's gain set high leaves them." if args.gain else ""), "",
        "Methods:", "",
        "- qelto bmode: measure_ring(image, click, radius, modality=\"bmode\"), the dynamic range estimated.",
        "- qelto bmode, true DR: the same with dynamic_range= the frame's true dynamic range.",
        "- qelto plain: measure_ring(image, click, radius), today's default.",
        f"- Hough (scikit-image canny + hough_circle): {setting_text(BMODE_HOUGH)}. Outer circle: the strongest "
        "normalised circle of radius in outer_range x click radius, centre within reach x click radius of the click; "
        "inner: the strongest with a radius from inner_low to (1 - min_wall) x the outer one, centre within offset x "
        "the outer radius of the outer centre; wall = between them. Canny thresholds are quantiles.",
        f"- GAC: {setting_text(BMODE_GAC)} (as above; also on the sequences).",
        f"- Chan-Vese: {setting_text(BMODE_CHAN_VESE)} (as above).",
        "- The peers get the frame as the other frames: the crop as float rescaled by the "
        f"{RESCALE_PERCENTILES} percentiles. Their settings were picked by mean Dice over a small grid on the "
        f"seed-11 set ({BMODE_TUNING_SET.name}, `--tune-bmode`), never on the seed-0 set reported here.", "",
        "Figures as for the other frames; outer / inner radius errors are signed (equal-area radii; qelto's own), "
        "thickness errors absolute. |DR error| is |estimated − true| dynamic range. A failure scores Dice 0 and is "
        "left out of the error medians. Plot: bmode.png (truth green, qelto bmode red, the best peer blue).", "",
        *bmode_summary_table(cases, outcomes), "",
        "Dice median per family:", "", *bmode_family_table(cases, outcomes), "",
        *[line for name, _ in BMODE_QELTO for line in
          (f"{name}: truth within ±1.96 se on the ok frames, per figure:", "",
           *calibration_table(cases, outcomes, name), "")],
        "### B-mode sequences", "",
        *(["track_ring(frames, click, radius, modality=\"bmode\") against GAC restarted on each frame at the previous "
           "centre and radius; Dice against each frame's truth.", "", *bmode_sequence_table(sequences, tracks)]
          if sequences else [f"None: {sequence_note}."]), "",
        "### B-mode notes", "", *[f"- {line}" for line in bmode_notes(cases, outcomes, sequences, tracks)], "",
        "### B-mode per case", "", *bmode_case_table(cases, outcomes), "",
    ]


def write_bmode_section(path, lines):
    """Puts the B-mode section at the end of the report, in place of the one there before."""
    text = path.read_text() if path.exists() else "# Ring-segmentation quality on phantoms\n\n"
    if BMODE_HEADING in text:
        text = text[:text.index(BMODE_HEADING)]
    path.write_text(text.rstrip("\n") + "\n\n" + "\n".join(lines))


def write_bmode_figure(path, cases, outcomes, peer):
    """One frame per family: truth, qelto bmode and the best peer."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    columns = min(3, len(cases))
    fig, axes = plt.subplots(math.ceil(len(cases) / columns), columns, figsize=(3.6 * columns, 3.9 * math.ceil(
        len(cases) / columns)), squeeze=False)
    for ax in axes.ravel()[len(cases):]:
        ax.axis("off")
    for ax, case in zip(axes.ravel(), cases):
        truth = case.truth
        half = int(1.6 * truth.outer_radius) + 4
        r, c = (int(round(v)) for v in truth.center)
        ax.imshow(case.image, cmap="gray", interpolation="nearest", vmin=0, vmax=255)
        for outline in (truth.outer, truth.inner):
            line = outline.polygon(400)
            ax.plot(line[:, 1], line[:, 0], color=BMODE_COLORS["truth"], lw=1.2)
        for method, colour in (("qelto bmode", BMODE_COLORS["qelto bmode"]), (peer, BMODE_COLORS["peer"])):
            labels = outcomes[case.name][method].labels
            if labels is not None and (labels == 1).any():
                ax.contour(labels > 0, [0.5], colors=colour, linewidths=0.8)
                ax.contour(labels == 2, [0.5], colors=colour, linewidths=0.8)
        ax.set_xlim(c - half, c + half)
        ax.set_ylim(r + half, r - half)
        dice = " / ".join(f"{outcomes[case.name][m].dice:.2f}" for m in ("qelto bmode", peer))
        ax.set_title(f"{case.tags['family']}: Dice {dice} (qelto bmode / {peer})\n{case.name}", fontsize=6)
        ax.set_xticks([]), ax.set_yticks([])
    axes[0][0].legend([Line2D([], [], color=v) for v in BMODE_COLORS.values()], ["truth", "qelto bmode", peer],
                      fontsize=6, loc="lower left")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def speckle_reduced(image, size):
    """The frame as a scanner's speckle reduction leaves it: a median filter of size x size pixels
    over its grey levels."""
    return ndimage.median_filter(image, size)


def resampled(case, image, factor, shift=0.0, masks=None):
    """The case on ``image``, a resampling of its frame where an old coordinate u lies at
    factor * u + shift: its truth, click and pixel size moved so (the truth's wall and lumen
    ``masks``, or read again off the moved outlines)."""
    def moved(point):
        return tuple(factor * u + shift for u in point)

    def scaled(outline):
        return dataclasses.replace(outline, center=moved(outline.center), radius=outline.radius * factor)

    outer, inner = scaled(case.truth.outer), scaled(case.truth.inner)
    if masks is None:
        grid = np.indices(image.shape)
        inside_outer, inside_inner = outer.inside(grid[0], grid[1]), inner.inside(grid[0], grid[1])
        masks = (inside_outer & ~inside_inner, inside_inner)
    return dataclasses.replace(case, image=image, tags={**case.tags, "pixel_mm": case.tags["pixel_mm"] / factor},
                               truth=phantoms.Truth(outer, inner, *masks),
                               click_center=moved(case.click_center), click_radius=case.click_radius * factor)


def coarser(case, step):
    """The case with every ``step``-th row and column of its frame, as a capture at ``step`` times
    the pixel size keeps them: its truth, click and figures in those pixels."""
    if step == 1:
        return case
    return resampled(case, case.image[::step, ::step], 1.0 / step,
                     masks=(case.truth.wall[::step, ::step], case.truth.lumen[::step, ::step]))


def interpolated(case, factor):
    """The case's frame interpolated (bilinear, on the grey levels) onto a grid ``factor`` times as
    fine, as a scanner's display or an export may resample it: its truth, click and figures in
    those pixels, where an old coordinate u lies at factor * u + (factor - 1) / 2."""
    from qelto_tools.ring.geometry import upsampled

    if factor == 1:
        return case
    grey = upsampled(case.image.astype(float), factor)
    return resampled(case, np.clip(np.round(grey), 0, 255).astype(case.image.dtype), factor, (factor - 1) / 2)


MARGIN_SIDES = ("left", "right", "top", "fan")


def with_margin(case, index, reach):
    """The case's frame black (no echo) from ``reach`` times its true outer radius beyond the
    vessel's centre on, as the margin about a scanner's image or a sector's edge: to the left, to
    the right, above, or across a fan's slanted edge, taken in turn by ``index``."""
    rows, cols = np.indices(case.image.shape)
    (row, col), radius = case.truth.center, case.truth.outer_radius
    side = MARGIN_SIDES[index % len(MARGIN_SIDES)]
    beyond = {"left": col - cols, "right": cols - col, "top": row - rows,
              "fan": -(0.6 * (rows - row) + 0.8 * (cols - col))}[side]
    image = case.image.copy()
    image[beyond > reach * radius] = 0
    return dataclasses.replace(case, image=image)


def with_gain(image, db, dynamic_range_db):
    """The 8-bit frame as ``db`` more gain leaves it: its grey levels raised by ``db`` over a
    ``dynamic_range_db`` scale, clipped at the top."""
    return np.clip(image.astype(int) + int(round(255 * db / dynamic_range_db)), 0, 255).astype(image.dtype)


def bmode_report_name(args):
    """quality.md for the stored frames as they are; a report of its own for frames changed as real
    ones may be, or for another set of frames."""
    changes = (("-filtered" if args.speckle_reduction else "") + ("-coarser" if args.coarser > 1 else "")
               + ("-interpolated" if args.interpolated > 1 else "") + ("-margin" if args.margin else "")
               + ("-gain" if args.gain else ""))
    if args.bmode.resolve() != bmode.DEFAULT_SET.resolve():
        changes = f"-{args.bmode.stem}" + changes
    return f"quality{changes}.md"


def run_bmode(args, workers):
    """The B-mode part: single frames, sequences, the report's section and bmode.png."""
    began = time.perf_counter()
    cases = [interpolated(coarser(case, args.coarser), args.interpolated) for case in bmode.cases(args.bmode)]
    sequences, sequence_note = load_bmode_sequences(args.bmode_sequences)
    if args.coarser > 1 or args.interpolated > 1:
        sequences, sequence_note = [], f"not run with --{'coarser' if args.coarser > 1 else 'interpolated'}"
    if args.margin:
        cases = [with_margin(case, k, args.margin) for k, case in enumerate(cases)]
        sequences, sequence_note = [], "not run with --margin"
    if args.speckle_reduction:
        for case in cases:
            case.image = speckle_reduced(case.image, args.speckle_reduction)
        for seq in sequences:
            seq.frames = np.array([speckle_reduced(frame, args.speckle_reduction) for frame in seq.frames])
    if args.gain:
        for case in cases:
            case.image = with_gain(case.image, args.gain, case.tags["dynamic_range_db"])
        for seq in sequences:
            seq.frames = with_gain(seq.frames, args.gain, seq.tags["dynamic_range_db"])
    shown = [group[0] for group in by_family(cases).values()]
    with concurrent.futures.ProcessPoolExecutor(workers, initializer=single_thread) as pool:
        outcomes, tracks = run_tasks(pool, bmode_case_task, cases, {c.name for c in shown},
                                     bmode_sequence_task, sequences, ("qelto bmode", "GAC"))
    seconds = time.perf_counter() - began
    args.out.mkdir(parents=True, exist_ok=True)
    # Changed frames, or another set, get a report of their own, without the overlays.
    name = bmode_report_name(args)
    reduced = name != "quality.md"
    report, figure = args.out / name, args.out / "bmode.png"
    write_bmode_section(report, bmode_section(args, cases, outcomes, sequences, tracks, sequence_note, workers, seconds))
    peer = best_peer(cases, outcomes)
    if not reduced:
        write_bmode_figure(figure, shown, outcomes, peer)
    print("\n".join(["B-mode frames:", *bmode_summary_table(cases, outcomes), "",
                     *bmode_family_table(cases, outcomes)]))
    for name, _ in BMODE_QELTO:
        print(f"\n{name}, truth within ±1.96 se:")
        print("\n".join(calibration_table(cases, outcomes, name)))
    print("\nB-mode sequences:\n" + "\n".join(bmode_sequence_table(sequences, tracks)) if sequences
          else f"\nno B-mode sequences: {sequence_note}")
    print(f"\n{len(cases)} B-mode frames, {len(sequences)} sequences in {seconds:.0f} s; wrote the B-mode section of "
          f"{report}{'' if reduced else f' and {figure}'} (best peer: {peer})")


def run_tasks(pool, case_task, cases, shown, sequence_task, sequences, methods):
    """Every case and every (sequence, method) on the pool: outcomes by case name, tracks by
    sequence name and method. The sequences are the longest tasks, so they go first."""
    sequence_jobs = [pool.submit(sequence_task, s, m) for s in sequences for m in methods]
    case_jobs = [pool.submit(case_task, c, c.name in shown) for c in cases]
    outcomes = dict(job.result() for job in case_jobs)
    tracks = {s.name: {} for s in sequences}
    for job in sequence_jobs:
        name, method, track = job.result()
        tracks[name][method] = track
    return outcomes, tracks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--quick", action="store_true", help="about 10 round and 16 shaped frames, 2 sequences")
    parser.add_argument("--workers", type=int, default=MAX_WORKERS, help=f"worker processes (default {MAX_WORKERS})")
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--bmode", type=pathlib.Path, default=bmode.DEFAULT_SET,
                        help="stored B-mode frames (default %(default)s)")
    parser.add_argument("--bmode-sequences", type=pathlib.Path, default=bmode.DEFAULT_SEQUENCES,
                        help="stored B-mode sequences, skipped when missing (default %(default)s)")
    parser.add_argument("--no-bmode", action="store_true",
                        help="skip the B-mode frames (the report keeps its last B-mode section)")
    parser.add_argument("--bmode-only", action="store_true", help="only the B-mode frames (the report's other "
                        "sections stay as they are)")
    parser.add_argument("--speckle-reduction", type=int, default=0, metavar="PX",
                        help="median-filter every B-mode frame over PX x PX pixels first, as a scanner's speckle "
                             "reduction does, and report in quality-filtered.md (default 0: the "
                             "frames as simulated)")
    parser.add_argument("--coarser", type=int, default=1, metavar="N",
                        help="keep every Nth row and column of each B-mode frame, as a capture at N times the "
                             "pixel size, and report in quality-coarser.md (default 1; no sequences)")
    parser.add_argument("--interpolated", type=int, default=1, metavar="N",
                        help="interpolate each B-mode frame (bilinear) onto a grid N times as fine, as a scanner's "
                             "display or an export may, and report in quality-interpolated.md (default 1; no "
                             "sequences)")
    parser.add_argument("--margin", type=float, default=0.0, metavar="R",
                        help="blacken each B-mode frame from R times the vessel's outer radius beyond its centre on "
                             f"({', '.join(MARGIN_SIDES)} in turn), as the margin about a scanner's image, and report "
                             "in quality-margin.md (default 0: none; no sequences)")
    parser.add_argument("--gain", type=float, default=0.0, metavar="DB",
                        help="raise every B-mode frame's grey levels by DB of its dynamic range, clipped at the top, "
                             "as a scanner's gain set high, and report in quality-gain.md (default 0)")
    parser.add_argument("--tune-bmode", action="store_true",
                        help=f"grid the peers' B-mode settings on {BMODE_TUNING_SET.name} and print the best")
    args = parser.parse_args()
    if (args.speckle_reduction < 0 or args.coarser < 1 or args.interpolated < 1 or not (args.margin == 0 or args.margin > 1)
            or args.gain < 0):
        parser.error("--speckle-reduction must be 0 or more pixels, --coarser and --interpolated 1 or more, "
                     "--margin 0 or more than 1, --gain 0 or more")
    if args.tune_bmode:
        tune_bmode(max(1, min(args.workers, len(os.sched_getaffinity(0)))))
        return
    if args.bmode_only:
        run_bmode(args, max(1, min(args.workers, len(os.sched_getaffinity(0)))))
        return
    began = time.perf_counter()
    round_cases = phantoms.single_frame_cases(args.seed, 10 if args.quick else None)
    shaped_cases = phantoms.shaped_cases(args.seed, 2 if args.quick else phantoms.SHAPED_PER_FAMILY)
    cases = round_cases + shaped_cases
    sequences = phantoms.sequence_cases(args.seed, 2 if args.quick else None)
    shown_rows = [shown_cases(round_cases), [group[0] for group in by_family(shaped_cases).values()]]
    shown = {c.name for row in shown_rows for c in row}
    workers = max(1, min(args.workers, len(os.sched_getaffinity(0)), len(cases) + 2 * len(sequences)))
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        outcomes, tracks = run_tasks(pool, case_task, cases, shown, sequence_task, sequences, ("qelto", "GAC"))
    seconds = time.perf_counter() - began
    args.out.mkdir(parents=True, exist_ok=True)
    before = (args.out / "quality.md").read_text() if (args.out / "quality.md").exists() else ""
    write_report(args.out / "quality.md", args, round_cases, shaped_cases, outcomes, sequences, tracks, workers, seconds)
    write_figure(args.out / "quality.png", shown_rows, outcomes, sequences, tracks)
    write_calibration_figure(args.out / "calibration.png", cases, outcomes)
    print("\n".join(summary_table(cases, outcomes)))
    print("\n".join(family_tables(cases, outcomes)))
    print("\n".join(calibration_table(cases, outcomes)))
    print(f"\n{len(cases)} frames, {len(sequences)} sequences in {seconds:.0f} s; wrote {args.out / 'quality.md'}, "
          f"{args.out / 'quality.png'} and {args.out / 'calibration.png'}")
    if not args.no_bmode:
        run_bmode(args, workers)
    elif BMODE_HEADING in before:  # keep the last B-mode run's section
        write_bmode_section(args.out / "quality.md", [before[before.index(BMODE_HEADING):]])


if __name__ == "__main__":
    main()
