"""Ring-segmentation quality on phantoms with known truth: qelto against two scikit-image peers.

Not a test. For each single-frame phantom (benchmarks/phantoms.py) it runs
  - qelto: qelto_tools.measure_ring(image, center, radius) on the stored image;
  - GAC: scikit-image's morphological geodesic active contour, two contours (see gac_labels);
  - Chan-Vese: scikit-image's morphological Chan-Vese, one two-phase run (see chan_vese_labels);
and scores each from its labels (0 background, 1 wall, 2 lumen): ring Dice, centre error (centroid
of wall + lumen against the true centre), wall-thickness error (equal-area radii), failures and time
per frame. For the sequences it runs qelto_tools.track_ring against GAC restarted on each frame at
the previous centre and radius. The peers get each storage kind as float, rescaled by percentiles,
and one fixed setting each, tuned on the phantoms of another seed (seed 1).

    python benchmarks/bench_quality.py [--seed N] [--quick] [--out DIR]

It writes DIR/quality.md and DIR/quality.png (DIR defaults to benchmarks/results). The working
tree's python/ comes first on the path, so the qelto_tools being edited is the one measured; when
its API is missing or raises, the frame counts as a failure and the run goes on.
"""
import argparse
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
from skimage import segmentation
from skimage.morphology import convex_hull_image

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


# ---- scoring ----

@dataclass
class Outcome:
    failed: bool
    reason: str = ""
    dice: float = 0.0
    center_error: float = math.nan
    thickness_error: float = math.nan
    seconds: float = math.nan
    status: str = ""
    level_set_calls: float = math.nan
    labels: np.ndarray = None


def centroid(labels):
    return np.array(ndimage.center_of_mass(labels > 0))


def equal_area_thickness(labels):
    return math.sqrt(np.count_nonzero(labels) / math.pi) - math.sqrt(np.count_nonzero(labels == 2) / math.pi)


def scored(labels, truth, seconds, thickness=None):
    """Outcome of one frame's labels against the truth; an empty wall is a failure."""
    wall = labels == 1
    if not wall.any():
        return Outcome(True, "empty wall", seconds=seconds)
    dice = 2.0 * np.count_nonzero(wall & truth.wall) / (np.count_nonzero(wall) + np.count_nonzero(truth.wall))
    thickness = equal_area_thickness(labels) if thickness is None else float(thickness)
    return Outcome(False, dice=dice, center_error=float(np.hypot(*(centroid(labels) - truth.center))),
                   thickness_error=abs(thickness - truth.ring.thickness), seconds=seconds)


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


def run_qelto(case):
    start = time.perf_counter()
    try:  # the API is young: anything it raises, or a result that cannot be read, is a failure
        from qelto_tools import measure_ring
        result = measure_ring(case.image, case.click_center, case.click_radius)
        seconds = time.perf_counter() - start
        labels, reason = qelto_labels(result, case.image.shape)
        outcome = (Outcome(True, reason, seconds=seconds) if labels is None
                   else scored(labels, case.truth, seconds, result.thickness))
        outcome.status, outcome.level_set_calls = result.status, float(result.level_set_calls)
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


def track_qelto(seq):
    errors, reasons = np.full(len(seq.rings), math.nan), []
    start = time.perf_counter()
    try:
        from qelto_tools import track_ring
        results = list(track_ring(seq.frames, seq.click_center, seq.click_radius))
        seconds = (time.perf_counter() - start) / len(seq.rings)
        for k, (result, truth) in enumerate(zip(results, seq.centers)):
            labels, reason = qelto_labels(result, seq.frames.shape[1:])
            if labels is None or not (labels == 1).any():
                reasons.append(reason or "empty wall")
                continue
            errors[k] = np.hypot(*(centroid(labels) - truth))
        if len(results) != len(seq.rings):
            reasons.append(f"{len(results)} results for {len(seq.rings)} frames")
    except Exception as error:
        return Track(np.full(len(seq.rings), math.nan), math.nan, f"{type(error).__name__}: {error}")
    return Track(errors, seconds, "; ".join(sorted(set(reasons))))


def track_gac(seq):
    """GAC on each frame, started at the previous frame's centre and equal-area outer radius
    (the click on the first frame); a failed frame keeps the previous start."""
    center, radius = np.array(seq.click_center, float), float(seq.click_radius)
    errors = np.full(len(seq.rings), math.nan)
    start = time.perf_counter()
    for k, (frame, truth) in enumerate(zip(seq.frames, seq.centers)):
        labels = gac_labels(frame, center, radius)
        if (labels == 1).any():
            center, radius = centroid(labels), math.sqrt(np.count_nonzero(labels) / math.pi)
            errors[k] = np.hypot(*(center - truth))
    return Track(errors, (time.perf_counter() - start) / len(seq.rings))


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


def summary_table(cases, outcomes):
    n = len(cases)
    rows = ["| method | Dice median | Dice ≥ 0.9 | Dice ≥ 0.9, mis-clicked | centre error median, px "
            "| thickness error median, px | failures | time per frame median, s | level_set calls per frame |",
            "|---|---|---|---|---|---|---|---|---|"]
    off = [c.name for c in cases if misclicked(c)]
    for method in METHODS:
        got = [outcomes[c.name][method] for c in cases]
        good = sum(o.dice >= 0.9 for o in got)
        good_off = sum(outcomes[name][method].dice >= 0.9 for name in off)
        calls = [o.level_set_calls for o in got if not math.isnan(o.level_set_calls)]
        rows.append(f"| {method} | {fmt(median([o.dice for o in got]))} | {good} / {n} "
                    f"| {good_off} / {len(off)} ({fmt(good_off / max(len(off), 1), 2)}) "
                    f"| {fmt(median([o.center_error for o in got]), 2)} | {fmt(median([o.thickness_error for o in got]), 2)} "
                    f"| {sum(o.failed for o in got)} | {fmt(median([o.seconds for o in got]), 3)} "
                    f"| {fmt(float(np.mean(calls)) if calls else math.nan, 1) if method == 'qelto' else ''} |")
    return rows


FAMILY_KEYS = ("family", "storage", "polarity", "background", "noise", "radius", "shape", "fade", "border")


def family_table(cases, outcomes):
    rows = ["| factor | value | N | " + " | ".join(f"{m} Dice median" for m in METHODS) + " |",
            "|---|---|---|" + "---|" * len(METHODS)]
    for key in FAMILY_KEYS:
        for value in sorted({c.tags[key] for c in cases}, key=str):
            group = [c for c in cases if c.tags[key] == value]
            cells = " | ".join(fmt(median([outcomes[c.name][m].dice for c in group])) for m in METHODS)
            rows.append(f"| {key} | {value} | {len(group)} | {cells} |")
    return rows


def case_table(cases, outcomes):
    rows = ["| case | truth R_o / thickness | " + " | ".join(f"{m} Dice / centre / thickness err" for m in METHODS) + " |",
            "|---|---|" + "---|" * len(METHODS)]
    for c in cases:
        cells = []
        for m in METHODS:
            o = outcomes[c.name][m]
            cells.append(f"fail ({o.reason[:60]})" if o.failed else
                         f"{o.dice:.3f} / {o.center_error:.2f} / {o.thickness_error:.2f}")
        rows.append(f"| {c.name} | {c.truth.ring.outer_radius:.1f} / {c.truth.ring.thickness:.1f} | {' | '.join(cells)} |")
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
    statuses = sorted({o.status for o in qelto})
    lines.append("qelto status (frames, Dice median): " + ", ".join(
        f"{s or 'none'} {sum(o.status == s for o in qelto)} ({fmt(median([o.dice for o in qelto if o.status == s]))})"
        for s in statuses) + ".")
    for method in METHODS:
        found = sorted({outcomes[c.name][method].reason for c in cases if outcomes[c.name][method].failed})
        found = [r[:160] for r in found] + [f"{s.name}: {tracks[s.name][method].reason[:160]}" for s in sequences
                                            if method in tracks[s.name] and tracks[s.name][method].reason]
        if found:
            lines.append(f"{method} failure reasons: " + "; ".join(found) + ".")
    return lines


def setting_text(setting):
    return ", ".join(f"{f.name} {getattr(setting, f.name)}" for f in dataclasses.fields(setting))


def write_report(path, args, cases, outcomes, sequences, tracks, workers, seconds):
    date = datetime.datetime.now().replace(microsecond=0).isoformat()
    lines = [
        "# Ring-segmentation quality on phantoms", "",
        f"Run {date}; {len(os.sched_getaffinity(0))} CPUs available ({os.cpu_count()} on the machine), "
        f"{workers} worker processes; {platform.system()} {platform.machine()}, Python {platform.python_version()}, "
        f"NumPy {np.__version__}, scikit-image {skimage.__version__}. Seed {args.seed}"
        f"{', quick subset' if args.quick else ''}: {len(cases)} frames, {len(sequences)} sequences; "
        f"the whole run took {seconds:.0f} s. Times are wall-clock per call with the other workers busy.", "",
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
        "settings tuned once on seed 1's phantoms.",
        "- qelto: qelto_tools.measure_ring(image, center, radius) on the stored image; its own thickness; "
        "status 'error' counts as a failure.",
        "- Mis-clicked: click centre off by 2 or 5 px, or radius 0.8, 1.2 or 1.3 x the true outer radius. "
        "A failure (exception, error status, empty wall) scores Dice 0 and is left out of the error medians.", "",
        "## Single frames", "", *summary_table(cases, outcomes), "",
        "Dice median by factor:", "", *family_table(cases, outcomes), "",
        "## Sequences", "",
        f"Centre error per frame (centroid of wall + lumen against the true centre); last {LAG_FRAMES} frames show the lag.", "",
        *sequence_tables(sequences, tracks), "",
        "## Notes", "", *[f"- {line}" for line in reasons(cases, outcomes, sequences, tracks)], "",
        "## Per case", "", *case_table(cases, outcomes), "",
    ]
    path.write_text("\n".join(lines))


COLORS = {"truth": "lime", "qelto": "red", "GAC": "deepskyblue", "Chan-Vese": "orange"}


def ellipse_line(ring, axes):
    t = np.linspace(0, 2 * math.pi, 200)
    u, v = axes[0] * np.cos(t), axes[1] * np.sin(t)
    s, c = math.sin(ring.angle), math.cos(ring.angle)
    return ring.center[0] + u * s + v * c, ring.center[1] + u * c - v * s


def write_figure(path, shown, outcomes, sequences, tracks):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    columns = max(len(shown), 1)
    seq_rows = math.ceil(len(sequences) / columns)
    fig, axes = plt.subplots(1 + seq_rows, columns, figsize=(3.6 * columns, 3.6 * (1 + seq_rows)), squeeze=False)
    for ax, case in zip(axes[0], shown):
        ring = case.truth.ring
        half = int(1.6 * ring.outer_radius) + 4
        r, c = (int(round(v)) for v in ring.center)
        ax.imshow(case.image, cmap="gray", interpolation="nearest")
        for axes_ in (ring.outer_axes, ring.inner_axes):
            rows, cols = ellipse_line(ring, axes_)
            ax.plot(cols, rows, color=COLORS["truth"], lw=1.2)
        for method in METHODS:
            labels = outcomes[case.name][method].labels
            if labels is not None and (labels == 1).any():
                ax.contour(labels > 0, [0.5], colors=COLORS[method], linewidths=0.8)
                ax.contour(labels == 2, [0.5], colors=COLORS[method], linewidths=0.8)
        ax.set_xlim(c - half, c + half)
        ax.set_ylim(r + half, r - half)
        ax.set_title(case.name, fontsize=6)
        ax.set_xticks([]), ax.set_yticks([])
    axes[0][0].legend([Line2D([], [], color=COLORS[k]) for k in COLORS], list(COLORS), fontsize=6, loc="lower left")
    for ax in axes[1:].ravel()[len(sequences):]:
        ax.axis("off")
    for ax, seq in zip(axes[1:].ravel(), sequences):
        for method in ("qelto", "GAC"):
            ax.plot(tracks[seq.name][method].errors, marker=".", color=COLORS[method], label=method)
        ax.set_title(seq.name, fontsize=7)
        ax.set_xlabel("frame", fontsize=7)
        ax.set_ylabel("centre error, px", fontsize=7)
        ax.tick_params(labelsize=6)
        ax.legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def shown_cases(cases):
    """A few cases for the overlays: clean, noisy speckle, faded, elliptical, near the border."""
    wanted = (lambda t: t["noise"] == 5 and t["family"] == "noise",
              lambda t: t["background"] == "speckle" and t["noise"] == 25,
              lambda t: t["fade"], lambda t: t["shape"] == "ellipse", lambda t: t["border"])
    shown = []
    for test in wanted:
        match = next((c for c in cases if test(c.tags) and c not in shown), None)
        if match:
            shown.append(match)
    return shown or cases[:4]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--quick", action="store_true", help="about 10 frames and 2 sequences")
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results")
    args = parser.parse_args()
    began = time.perf_counter()
    cases = phantoms.single_frame_cases(args.seed, 10 if args.quick else None)
    sequences = phantoms.sequence_cases(args.seed, 2 if args.quick else None)
    shown = shown_cases(cases)
    workers = min(len(os.sched_getaffinity(0)), len(cases) + 2 * len(sequences))
    tracks = {s.name: {} for s in sequences}
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        # The sequences are the longest tasks, so they go first.
        sequence_jobs = [pool.submit(sequence_task, s, m) for s in sequences for m in ("qelto", "GAC")]
        case_jobs = [pool.submit(case_task, c, c in shown) for c in cases]
        outcomes = dict(job.result() for job in case_jobs)
        for job in sequence_jobs:
            name, method, track = job.result()
            tracks[name][method] = track
    seconds = time.perf_counter() - began
    args.out.mkdir(parents=True, exist_ok=True)
    write_report(args.out / "quality.md", args, cases, outcomes, sequences, tracks, workers, seconds)
    write_figure(args.out / "quality.png", shown, outcomes, sequences, tracks)
    print("\n".join(summary_table(cases, outcomes)))
    print(f"\n{len(cases)} frames, {len(sequences)} sequences in {seconds:.0f} s; wrote {args.out / 'quality.md'} "
          f"and {args.out / 'quality.png'}")


if __name__ == "__main__":
    main()
