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

from qelto_tools import ops
from qelto_tools.ring import measure_ring
from qelto_tools.tracking import track_ring

SIZE = 128
CENTER = (63.0, 65.0)        #: true centre of the ring in the first frame (row, col)
RING = (20.0, 12.0)          #: true outer and inner radius, pixels
SHIFT = (2.0, -3.0)          #: true move of the scene from the first frame to the second (rows, cols)
#: The circle the demo starts from: a little off the true centre and larger than the ring.
START_CENTER = (65, 63)
START_RADIUS = 24.0
#: optf registers ``moving`` onto ``target``: with the first frame as target and the second as
#: moving, the scene's move from the first frame to the second is this sign times the displacement.
FLOW_SIGN = -1.0
ARROW_GAIN = 6.0                        #: arrow length per pixel of displacement
PICTURE_INCHES, PICTURE_DPI = 4.0, 100   #: every picture is 400 x 400 pixels


def ring_mask(shape: Tuple[int, int], center: Tuple[float, float], outer: float, inner: float) -> np.ndarray:
    """Pixels whose distance from ``center`` lies between ``inner`` and ``outer`` (both included)."""
    i, j = np.indices(shape)
    r = np.hypot(i - center[0], j - center[1])
    return (r >= inner) & (r <= outer)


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
    shift_found: Tuple[float, float] = (0.0, 0.0)  #: the ring's move found from the first frame to the second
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
    ring = _timed(summary.seconds, "measure_ring (level_set)", measure_ring, first, START_CENTER, START_RADIUS)
    _timed(summary.seconds, "vizualizace_krivky_vrstevnice", ops.contour_mask, ring.level_set)
    flow = _timed(summary.seconds, "optf", ops.flow_image, first, second, second, START_RADIUS, START_CENTER)

    truth = ring_mask(first.shape, CENTER, *RING)
    found = ring.labels == 1
    summary.overlap = float(2.0 * np.count_nonzero(found & truth) / (np.count_nonzero(found) + np.count_nonzero(truth)))
    summary.center_found = ring.center
    moved = track_ring([first, second], START_CENTER, START_RADIUS)[1].move
    summary.shift_found = moved if moved is not None else (float("nan"), float("nan"))

    figure, axes = _figure()
    axes.imshow(first, cmap="gray", interpolation="nearest")
    for line in (ring.outer_contour, ring.inner_contour):
        axes.plot(line[:, 1], line[:, 0], color=(1.0, 0.16, 0.16), linewidth=1.2)
    angles = np.linspace(0.0, 2 * np.pi, 200)
    axes.plot(START_CENTER[1] + START_RADIUS * np.cos(angles), START_CENTER[0] + START_RADIUS * np.sin(angles),
              color="yellow", linewidth=0.8, linestyle="--")
    axes.set_xlim(-0.5, SIZE - 0.5)
    axes.set_ylim(SIZE - 0.5, -0.5)
    _caption(axes, f"ring found from the dashed circle, overlap with truth {summary.overlap:.2f}")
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
    dy, dx = FLOW_SIGN * flow.dy[::step, ::step], FLOW_SIGN * flow.dx[::step, ::step]
    moving = (dx != 0) | (dy != 0)
    axes.quiver(cols[moving], rows[moving], dx[moving], dy[moving], color="yellow",
                angles="xy", scale_units="xy", scale=1.0 / ARROW_GAIN, width=0.004)
    axes.set_xlim(-0.5, SIZE - 0.5)
    axes.set_ylim(SIZE - 0.5, -0.5)
    found_dy, found_dx = summary.shift_found
    _caption(axes, f"optf displacement, arrows x{ARROW_GAIN:g}; ring's move found\n"
                   f"({found_dy:+.2f}, {found_dx:+.2f}) px, true ({SHIFT[0]:+.0f}, {SHIFT[1]:+.0f}) px (rows, cols)")
    summary.pictures.append(out_dir / "flow.png")
    figure.savefig(summary.pictures[-1])
    return summary


def print_summary(summary: Summary) -> None:
    print(f"sample: {SIZE} x {SIZE}, ring of radii {RING[0]:g}/{RING[1]:g} px at {CENTER}, "
          f"second frame moved by {SHIFT} px (rows, cols)")
    print(f"ring overlap with the truth (Dice): {summary.overlap:.3f}; "
          f"centre found ({summary.center_found[0]:.2f}, {summary.center_found[1]:.2f})")
    print(f"ring's move found ({summary.shift_found[0]:+.2f}, {summary.shift_found[1]:+.2f}) px, "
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
