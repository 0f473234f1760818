"""Tracking speed and error: track_ring's default (each frame followed from the last) against
full_every=1 (the full measurement on every frame), on the same frames, in one run.

Not a test. For each sequence it runs both, at one thread (QELTO_NUM_THREADS=1's cap, set through
qelto.set_num_threads) and at the default cap, alternating which goes first, and scores every
frame against the truth:
  - frames/s of the whole track_ring call (reading the frames included, from memory);
  - centre error (centroid of the outer contour against the truth's) mean and max, and the drift:
    the mean over the last 20 frames minus the mean over the first 20;
  - |thickness error| and |lumen radius error| medians, wall Dice median, "ok" frames below Dice 0.8;
  - the lumen's distension, (max - min) / min of the "ok" frames' lumen radius, against the truth's;
  - for the default, the same errors split by the path that measured each frame ("followed",
    "refined").

Sequences: B-mode loops simulated by benchmarks/bmode.py (``bmode.py sequences --frames 100``:
pulsating vessels sweeping 0.5..2 px a frame; stored in benchmarks/data/bmode-loops-seed1.npz and
bmode-loops-seed2.npz, and the short pulsating sequences of bmode-sequences-seed0.npz), measured
with modality="bmode"; and the plain phantom sequences of benchmarks/phantoms.py, measured as plain
grey levels.

    python benchmarks/bench_tracking.py [--quick] [--loops FILE.npz ...] [--out DIR]
    python benchmarks/bench_tracking.py --draws N [--workers W] [--loops FILE.npz ...] [--out DIR]

--quick: the first 30 frames of each loop and two phantom sequences. It writes DIR/tracking.md
(DIR defaults to benchmarks/results).

--draws N: a loop's scatterers move with the tissue, so its speckle stays the same from frame to
frame and a loop's error is mostly that of one draw of the speckle. Instead of tracking, this
simulates each loop's first frame and its frames of least and largest lumen again with N other
draws of its scatterers (the same vessel, probe and settings; it needs the bench extra, and about
a minute of a core per frame), measures them and the loop's own frames with
measure_ring(..., modality="bmode") at one thread, and writes how the draws' errors spread to
DIR/tracking-draws.md.
"""
import argparse
import datetime
import math
import os
import pathlib
import platform
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

import bmode  # noqa: E402
import phantoms  # noqa: E402
import qelto  # noqa: E402
from qelto_tools import measure_ring, track_ring  # noqa: E402

LOOPS = (bmode.DATA / "bmode-loops-seed1.npz", bmode.DATA / "bmode-loops-seed2.npz", bmode.DEFAULT_SEQUENCES)
MODES = (("default", {}), ("full_every=1", {"full_every": 1}))
EDGE = 20  # frames at each end compared for the drift
DRAW_STREAM = 7  # appended to a loop's random stream, with the draw's number, for its other draws


class Clip:
    """A sequence's frames and per-frame truth, and how it is measured."""

    def __init__(self, name, frames, truths, click_center, click_radius, options):
        self.name, self.frames, self.truths = name, frames, truths
        self.click_center, self.click_radius, self.options = click_center, click_radius, options


def bmode_clips(path, limit):
    clips = []
    for seq in bmode.sequences(path):
        count = min(len(seq.frames), limit or len(seq.frames))
        clips.append(Clip(seq.name, seq.frames[:count], [seq.truth(k) for k in range(count)],
                          seq.click_center, seq.click_radius, {"modality": "bmode"}))
    return clips


def phantom_clips(count):
    clips = []
    for seq in phantoms.sequence_cases(count=count):
        shape = seq.frames.shape[1:]
        clips.append(Clip(seq.name, seq.frames, [phantoms.truth_of(ring, shape) for ring in seq.rings],
                          seq.click_center, seq.click_radius, {}))
    return clips


def dice(labels, truth):
    wall = labels == 1
    return 2.0 * np.count_nonzero(wall & truth.wall) / max(np.count_nonzero(wall) + np.count_nonzero(truth.wall), 1)


def scores(rings, truths, keep=None):
    """The errors of the frames ``keep`` selects (all by default)."""
    keep = np.ones(len(rings), bool) if keep is None else keep
    centre, thickness, lumen, dices = (np.full(len(rings), math.nan) for _ in range(4))
    for k, (ring, truth) in enumerate(zip(rings, truths)):
        if ring.center is None or not keep[k]:
            continue
        centre[k] = math.dist(ring.center, truth.center)
        thickness[k] = abs(ring.thickness - truth.thickness)
        lumen[k] = abs(ring.inner_radius - truth.inner_radius)
        dices[k] = dice(ring.labels, truth)
    ok = np.array([ring.ok for ring in rings]) & keep
    result = dict(frames=int(keep.sum()), ok=int(ok.sum()), centre_mean=np.nanmean(centre) if keep.any() else math.nan,
                  centre_max=np.nanmax(centre) if np.isfinite(centre).any() else math.nan,
                  thickness=np.nanmedian(thickness) if np.isfinite(thickness).any() else math.nan,
                  lumen=np.nanmedian(lumen) if np.isfinite(lumen).any() else math.nan,
                  dice=np.nanmedian(dices) if np.isfinite(dices).any() else math.nan,
                  ok_below_08=int(np.count_nonzero(ok & (np.nan_to_num(dices) < 0.8))))
    if len(rings) >= 2 * EDGE and keep.all():
        result["drift"] = float(np.nanmean(centre[-EDGE:]) - np.nanmean(centre[:EDGE]))
    radii = [ring.inner_radius for ring, k in zip(rings, ok) if k]
    true_radii = [truth.inner_radius for truth in truths]
    if len(radii) >= 2:
        result["distension"] = (max(radii) - min(radii)) / min(radii)
        result["true_distension"] = (max(true_radii) - min(true_radii)) / min(true_radii)
    return result


def run(clip, options):
    start = time.perf_counter()
    rings = list(track_ring(clip.frames, clip.click_center, clip.click_radius, **clip.options, **options))
    return rings, len(rings) / (time.perf_counter() - start)


def measure(clips, caps):
    rows, turn = [], 0
    for clip in clips:
        for cap in caps:
            qelto.set_num_threads(cap)
            order, turn = (MODES if turn % 2 == 0 else MODES[::-1]), turn + 1
            outcome = {}
            for name, options in order:
                rings, fps = run(clip, options)
                outcome[name] = (rings, fps)
            for name, _ in MODES:
                rings, fps = outcome[name]
                row = dict(sequence=clip.name, cap=cap, mode=name, fps=fps, **scores(rings, clip.truths))
                if name == "default":
                    paths = np.array([ring.contours for ring in rings])
                    row["paths"] = {path: int(np.count_nonzero(paths == path)) for path in sorted(set(paths))}
                    row["by_path"] = {path: scores(rings, clip.truths, paths == path) for path in row["paths"]}
                rows.append(row)
            default, full = (outcome[name][1] for name, _ in MODES)
            print(f"{clip.name[:48]:48} cap {cap:2d}: default {default:7.2f} frames/s, full_every=1 {full:6.2f} "
                  f"frames/s ({default / full:5.1f} x)", flush=True)
    return rows


def fmt(value, digits=2):
    return "" if value is None or (isinstance(value, float) and math.isnan(value)) else f"{value:.{digits}f}"


def report(rows, caps, quick):
    lines = [f"# Tracking: following against the full measurement on every frame ({datetime.date.today()})", "",
             f"`python benchmarks/bench_tracking.py{' --quick' if quick else ''}` on {platform.machine()}, "
             f"{os.cpu_count()} CPUs; default cap {caps[-1]} threads. Both modes on the same frames in one run; "
             "errors in pixels against the analytic truth.", "",
             "| sequence | frames | threads | mode | frames/s | speed-up | ok | centre mean / max | drift | "
             "\\|thickness\\| | \\|lumen r\\| | Dice | ok < 0.8 | distension (true) | paths |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    full_fps = {(r["sequence"], r["cap"]): r["fps"] for r in rows if r["mode"] != "default"}
    for r in rows:
        speed = r["fps"] / full_fps[(r["sequence"], r["cap"])]
        dist = (f"{100 * r['distension']:.1f} % ({100 * r['true_distension']:.1f} %)" if "distension" in r else "")
        paths = ", ".join(f"{k} {v}" for k, v in r.get("paths", {}).items())
        lines.append(f"| {r['sequence']} | {r['frames']} | {r['cap']} | {r['mode']} | {r['fps']:.2f} | "
                     f"{speed:.1f} | {r['ok']} | {fmt(r['centre_mean'])} / {fmt(r['centre_max'])} | "
                     f"{fmt(r.get('drift'))} | {fmt(r['thickness'])} | {fmt(r['lumen'])} | {fmt(r['dice'], 3)} | "
                     f"{r['ok_below_08']} | {dist} | {paths} |")
    lines += ["", "Errors of the default run by the path that measured each frame (one thread):", "",
              "| sequence | path | frames | ok | centre mean / max | \\|thickness\\| | \\|lumen r\\| | Dice |",
              "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if r["mode"] == "default" and r["cap"] == caps[0]:
            for path, s in r["by_path"].items():
                lines.append(f"| {r['sequence']} | {path} | {s['frames']} | {s['ok']} | {fmt(s['centre_mean'])} / "
                             f"{fmt(s['centre_max'])} | {fmt(s['thickness'])} | {fmt(s['lumen'])} | "
                             f"{fmt(s['dice'], 3)} |")
    return "\n".join(lines) + "\n"


def extreme_frames(seq):
    """The loop's frames of least and largest true lumen radius."""
    radii = [inner.radius for _, inner in seq.outlines]
    return int(np.argmin(radii)), int(np.argmax(radii))


def redraw(job):
    """A loop's frames ``frames`` with draw ``draw`` of its scatterers, one depth gain for them."""
    recipe, frames, draw = job
    recipe = dict(recipe, stream=list(recipe["stream"]) + [DRAW_STREAM, draw])
    return bmode.finish_sequence(recipe, [bmode.sequence_frame_envelope(recipe, k) for k in frames])


def draw_errors(images, seq, frames):
    """The first frame's errors, and the distension between the extreme frames against the truth's.
    Each frame's circle is the first frame's, moved with the vessel."""
    truths = [seq.truth(k) for k in frames]
    moves = [np.subtract(t.center, truths[0].center) for t in truths]
    rings = [measure_ring(image, tuple(np.add(seq.click_center, move)), seq.click_radius, modality="bmode")
             for image, move in zip(images, moves)]
    ring, truth = rings[0], truths[0]
    if ring.center is None:
        return None
    errors = dict(centre=math.dist(ring.center, truth.center), lumen=np.subtract(ring.lumen_center, truth.lumen_center),
                  thickness=ring.thickness - truth.thickness, radius=ring.inner_radius - truth.inner_radius,
                  dice=dice(ring.labels, truth), ok=ring.ok, distension=math.nan)
    low, high = rings[1:]
    if low.inner_radius is not None and high.inner_radius is not None:
        true_low, true_high = truths[1].inner_radius, truths[2].inner_radius
        errors["distension"] = 100 * ((high.inner_radius - low.inner_radius) / low.inner_radius
                                      - (true_high - true_low) / true_low)
    return errors


def draws(paths, count, workers):
    """Each loop's own frames (the first and the extreme ones) and ``count`` other draws of them,
    measured alike."""
    # The short sequences are not loops.
    short = bmode.DEFAULT_SEQUENCES.resolve()
    loops = [seq for path in paths if path.resolve() != short for seq in bmode.sequences(path)]
    frames = [(0, *extreme_frames(seq)) for seq in loops]
    with bmode.pool(workers) as ex:
        images = list(ex.map(redraw, [(seq.recipe, f, k) for seq, f in zip(loops, frames) for k in range(count)]))
    qelto.set_num_threads(1)
    rows = []
    for index, (seq, f) in enumerate(zip(loops, frames)):
        own = draw_errors([seq.frames[k] for k in f], seq, f)
        others = [draw_errors(stack, seq, f) for stack in images[index * count:(index + 1) * count]]
        rows.append((seq.name, own, [o for o in others if o is not None]))
        print(f"{seq.name[:48]:48} drawn {len(rows[-1][2])} of {count}", flush=True)
    return rows


def draws_report(rows, count):
    lines = [f"# Loops: one draw of the speckle against others ({datetime.date.today()})", "",
             f"`python benchmarks/bench_tracking.py --draws {count}`: each loop's first frame and its frames of "
             f"least and largest true lumen as stored, and {count} other draws of their scatterers (the same "
             "vessel, probe and settings), all measured with "
             "`measure_ring(..., modality=\"bmode\")` at one thread. Errors in pixels against the analytic "
             "truth: the lumen centre's split along the beam (rows) and across it (columns), as mean +- sd over "
             "the draws; the thickness and lumen radius signed, as median (16th to 84th percentile). The "
             "shares are of the draws whose centre error is at most 0.3 px and whose thickness error is at "
             "most 0.6 px. The distension's error (percentage points) is that of (largest - least) / least "
             "lumen radius between the frames of least and largest true lumen; the other errors are the first "
             "frame's.", "",
             "| loop | frame | ok | ok < Dice 0.8 | Dice | centre | lumen centre rows / cols | thickness | lumen r | "
             "centre <= 0.3 | \\|thickness\\| <= 0.6 | distension error | \\|distension error\\| <= 1 |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]

    def spread(values):
        values = np.asarray(values, float)
        values = values[np.isfinite(values)]
        if not values.size:
            return ""
        low, mid, high = np.percentile(values, [16, 50, 84])
        return f"{mid:+.2f} ({low:+.2f} to {high:+.2f})"

    for name, own, others in rows:
        if own is not None:
            lines.append(f"| {name} | stored | {'yes' if own['ok'] else 'no'} | | {own['dice']:.3f} | "
                         f"{own['centre']:.2f} | {own['lumen'][0]:+.2f} / {own['lumen'][1]:+.2f} | "
                         f"{own['thickness']:+.2f} | {own['radius']:+.2f} | | | {own['distension']:+.2f} | |")
        if others:
            lumen = np.array([o["lumen"] for o in others])
            thickness = np.array([o["thickness"] for o in others])
            centre = np.array([o["centre"] for o in others])
            dices = np.array([o["dice"] for o in others])
            ok = np.array([o["ok"] for o in others])
            distension = np.array([o["distension"] for o in others])
            lines.append(f"| {name} | {len(others)} draws | {ok.sum()} | {np.count_nonzero(ok & (dices < 0.8))} | "
                         f"{np.median(dices):.3f} | {np.median(centre):.2f} | "
                         f"{lumen[:, 0].mean():+.2f} +- {lumen[:, 0].std(ddof=1):.2f} / "
                         f"{lumen[:, 1].mean():+.2f} +- {lumen[:, 1].std(ddof=1):.2f} | {spread(thickness)} | "
                         f"{spread([o['radius'] for o in others])} | {np.mean(centre <= 0.3):.0%} | "
                         f"{np.mean(np.abs(thickness) <= 0.6):.0%} | {spread(distension)} | "
                         f"{np.mean(np.abs(distension) <= 1.0):.0%} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="30 frames of each loop, two phantom sequences")
    parser.add_argument("--loops", type=pathlib.Path, nargs="*", default=[p for p in LOOPS if p.exists()])
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--draws", type=int, default=0, metavar="N",
                        help="instead of tracking, measure N other draws of each loop's first and extreme frames")
    parser.add_argument("--workers", type=int, default=os.cpu_count(), help="simulation processes (--draws)")
    args = parser.parse_args()
    if args.draws > 0:
        name, text = "tracking-draws.md", draws_report(draws(args.loops, args.draws, args.workers), args.draws)
    else:
        caps = (1, qelto.get_num_threads())
        clips = [clip for path in args.loops for clip in bmode_clips(path, 30 if args.quick else None)]
        clips += phantom_clips(2 if args.quick else None)
        name, text = "tracking.md", report(measure(clips, caps), caps, args.quick)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / name).write_text(text)
    print(text)


if __name__ == "__main__":
    main()
