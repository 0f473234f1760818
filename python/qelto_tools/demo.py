"""The built-in sample and the demo run on it.

The sample is a bright ring with soft edges on a textured background with noise; its second frame
shows the same scene moved by a known shift. The demo runs the four operations on it through the
tools' calls (cropped and scaled into their stable range), writes three pictures and returns the
figures it prints.
"""
from __future__ import annotations

import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Tuple

import numpy as np

from qelto_tools import batch, ops

SIZE = 128
CENTER = (63.0, 65.0)        #: true centre of the ring in the first frame (row, col)
RING = (20.0, 12.0)          #: true outer and inner radius, pixels
SHIFT = (2.0, -3.0)          #: true move of the scene from the first frame to the second (rows, cols)
#: The circle the demo starts from: a little off the true centre and outside the ring.
START_CENTER = (65, 63)
START = ops.RingParams(radius=24.0, inner_radius=17.0)
ARROW_GAIN = 6.0                        #: arrow length per pixel of displacement
PICTURE_INCHES, PICTURE_DPI = 4.0, 100   #: every picture is 400 x 400 pixels


def ring_mask(shape: Tuple[int, int], center: Tuple[float, float], outer: float, inner: float) -> np.ndarray:
    return ops.annulus(shape, center, outer, inner)


def sample_frame(shift: Tuple[float, float] = (0.0, 0.0), seed: int = 1, size: int = SIZE,
                 center: Tuple[float, float] = CENTER, ring: Tuple[float, float] = RING,
                 noise: float = 6.0) -> np.ndarray:
    """A frame of the sample with the scene moved by ``shift`` (rows, cols) pixels.

    Grey values lie in 0..200: ring about 170, background about 40..100, Gaussian noise.
    """
    i, j = np.indices((size, size), dtype=np.float64)
    y, x = i - shift[0], j - shift[1]
    texture = (70.0 + 14.0 * np.sin(x / 7.0) * np.cos(y / 11.0) + 10.0 * np.sin((x + 2.0 * y) / 17.0))
    r = np.hypot(y - center[0], x - center[1])
    outer, inner = ring
    ring_profile = 0.5 * (np.tanh(outer - r) + 1.0) * 0.5 * (np.tanh(r - inner) + 1.0)
    frame = texture + (170.0 - texture) * ring_profile
    frame += np.random.default_rng(seed).normal(0.0, noise, frame.shape)
    return np.clip(frame, 0.0, 200.0)


@dataclass
class Summary:
    out: Path
    pictures: List[Path] = field(default_factory=list)
    overlap: float = 0.0                        #: Dice overlap of the segmented ring with the true ring
    shift_found: Tuple[float, float] = (0.0, 0.0)
    shift_true: Tuple[float, float] = SHIFT
    center_found: Tuple[float, float] = (0.0, 0.0)
    seconds: Dict[str, float] = field(default_factory=dict)


def _timed(seconds: Dict[str, float], name: str, call: Callable[..., Any], *args: Any) -> Any:
    start = time.perf_counter()
    result = call(*args)
    seconds[name] = time.perf_counter() - start
    return result


def _figure() -> Any:
    from matplotlib.figure import Figure

    figure = Figure(figsize=(PICTURE_INCHES, PICTURE_INCHES), dpi=PICTURE_DPI)
    axes = figure.add_axes((0.0, 0.0, 1.0, 1.0))
    axes.set_axis_off()
    return figure, axes


def _caption(axes: Any, text: str) -> None:
    axes.text(0.02, 0.98, text, transform=axes.transAxes, va="top", ha="left", fontsize=8, color="white",
              bbox=dict(facecolor="black", alpha=0.6, edgecolor="none", pad=2))


def run(out_dir: Path) -> Summary:
    """Runs the four operations on the sample and writes contour.png, smoothed.png and flow.png."""
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    summary = Summary(out_dir)
    first, second = sample_frame(), sample_frame(SHIFT, seed=2)

    smoothed = _timed(summary.seconds, "filtr", ops.filter_image, first)
    phi = _timed(summary.seconds, "level_set", ops.segment_image, first, START, START_CENTER)
    mask = _timed(summary.seconds, "vizualizace_krivky_vrstevnice", ops.contour_mask, phi)
    flow = _timed(summary.seconds, "optf", ops.flow_image, first, second, second, START.radius, START_CENTER)

    truth = ring_mask(first.shape, CENTER, *RING)
    found = phi < 0
    summary.overlap = float(2.0 * np.count_nonzero(found & truth) / (np.count_nonzero(found) + np.count_nonzero(truth)))
    measures = ops.ring_measures(phi)
    summary.center_found = measures.center if measures else (float("nan"), float("nan"))
    summary.shift_found = batch._ring_shift(flow, START, START_CENTER)

    figure, axes = _figure()
    axes.imshow(first, cmap="gray", interpolation="nearest")
    overlay = np.zeros(first.shape + (4,))
    overlay[mask != 0] = (1.0, 0.16, 0.16, 1.0)
    axes.imshow(overlay, interpolation="nearest")
    _caption(axes, f"level_set ring, overlap with truth {summary.overlap:.2f}")
    summary.pictures.append(out_dir / "contour.png")
    figure.savefig(summary.pictures[-1])

    figure, axes = _figure()
    axes.imshow(smoothed, cmap="gray", interpolation="nearest")
    _caption(axes, "filtr: curvature-flow smoothing")
    summary.pictures.append(out_dir / "smoothed.png")
    figure.savefig(summary.pictures[-1])

    figure, axes = _figure()
    axes.imshow(first, cmap="gray", interpolation="nearest")
    step = 6
    rows, cols = np.mgrid[0:SIZE:step, 0:SIZE:step]
    dy, dx = batch.FLOW_SIGN * flow.dy[::step, ::step], batch.FLOW_SIGN * flow.dx[::step, ::step]
    moving = (dx != 0) | (dy != 0)
    axes.quiver(cols[moving], rows[moving], dx[moving], dy[moving], color="yellow",
                angles="xy", scale_units="xy", scale=1.0 / ARROW_GAIN, width=0.004)
    axes.set_xlim(-0.5, SIZE - 0.5)
    axes.set_ylim(SIZE - 0.5, -0.5)
    found_dy, found_dx = summary.shift_found
    _caption(axes, f"optf: move found ({found_dy:+.2f}, {found_dx:+.2f}) px,\n"
                   f"true ({SHIFT[0]:+.0f}, {SHIFT[1]:+.0f}) px (rows, cols); arrows x{ARROW_GAIN:g}")
    summary.pictures.append(out_dir / "flow.png")
    figure.savefig(summary.pictures[-1])
    return summary


def print_summary(summary: Summary) -> None:
    print(f"sample: {SIZE} x {SIZE}, ring of radii {RING[0]:g}/{RING[1]:g} px at {CENTER}, "
          f"second frame moved by {SHIFT} px (rows, cols)")
    print(f"ring overlap with the truth (Dice): {summary.overlap:.3f}; "
          f"centre found ({summary.center_found[0]:.2f}, {summary.center_found[1]:.2f})")
    print(f"move found ({summary.shift_found[0]:+.2f}, {summary.shift_found[1]:+.2f}) px, "
          f"true ({summary.shift_true[0]:+.2f}, {summary.shift_true[1]:+.2f}) px")
    print("time per call: " + ", ".join(f"{name} {seconds:.2f} s" for name, seconds in summary.seconds.items()))
    print("pictures: " + ", ".join(str(path) for path in summary.pictures))


def sample_sequence(count: int, step: Tuple[float, float], size: int = SIZE,
                    start: Tuple[float, float] = CENTER, ring: Tuple[float, float] = RING,
                    noise: float = 6.0) -> Tuple[List[np.ndarray], List[Tuple[float, float]]]:
    """``count`` frames of a ring that moves by ``step`` (rows, cols) pixels per frame over a still
    textured background, and the true centre on each frame."""
    centers = [(start[0] + k * step[0], start[1] + k * step[1]) for k in range(count)]
    frames = []
    for k, center in enumerate(centers):
        scene = sample_frame(seed=100 + k, size=size, center=center, ring=ring, noise=noise)
        frames.append(scene)
    return frames, centers
