"""Batches over frames: segment, track, filter and contour, as Python functions.

Each function takes image files, folders, globs or TIFF stacks, computes every frame (in parallel
on threads or a Dask cluster), writes its outputs into a folder in frame order, and returns a
``Batch`` with one ``FrameResult`` per frame. A frame that fails (it does not load, its circle does
not fit, an operation returns non-finite values) is reported and the others go on, unless
``fail_fast``.
"""
from __future__ import annotations

import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np

from qelto_tools import ops
from qelto_tools.frames import FrameError, FrameRef, Source, expand, load
from qelto_tools.outputs import ArrayOutput, Table, save_grey, save_mask, save_overlay
from qelto_tools.parallel import Ordered, executor

Point = Tuple[float, float]
#: How ``track`` moves the centre from one frame to the next.
FOLLOW_METHODS = ("flow", "centroid")
DEFAULT_FOLLOW = "centroid"


@dataclass
class FrameResult:
    index: int
    ref: FrameRef
    status: str = "ok"               #: "ok", "error" or "nonfinite"
    message: str = ""
    center: Optional[Point] = None   #: row, col in pixels
    shift: Optional[Point] = None    #: track: centre's move from the previous frame, pixels
    area: Optional[int] = None       #: ring area, pixels
    thickness: Optional[float] = None  #: mean wall thickness, pixels
    output: str = ""                 #: where the frame's array went

    @property
    def ok(self) -> bool:
        return self.status == "ok"


@dataclass
class Batch:
    frames: List[FrameResult] = field(default_factory=list)
    out: Optional[Path] = None

    @property
    def ok(self) -> bool:
        return bool(self.frames) and all(frame.ok for frame in self.frames)

    @property
    def failed(self) -> List[FrameResult]:
        return [frame for frame in self.frames if not frame.ok]


@dataclass
class Settings:
    """How a batch runs; the same for every command."""

    out: Path = Path("qelto-out")
    jobs: Optional[int] = None        #: threads; all cores when None, inline when 1
    scheduler: Optional[str] = None   #: Dask scheduler address or "local:N"
    progress: Optional[bool] = None   #: progress bar; None: only in a terminal
    fail_fast: bool = False
    arrays: str = "npy"               #: per-frame arrays: "npy", "tiff" (one stack) or "none"


class _Report:
    """Progress bar (tqdm) and per-frame error messages on standard error."""

    def __init__(self, total: int, show: Optional[bool], what: str):
        from tqdm import tqdm

        self.bar = tqdm(total=total, unit="frame", desc=what, file=sys.stderr,
                        disable=None if show is None else not show, dynamic_ncols=True)

    def done(self, frame: FrameResult) -> None:
        if not frame.ok:
            self.bar.write(f"qelto: {frame.ref.label}: {frame.message}", file=sys.stderr)
        self.bar.update(1)

    def close(self) -> None:
        self.bar.close()


def _failure(index: int, ref: FrameRef, error: BaseException) -> FrameResult:
    if isinstance(error, ops.MissingOperation):
        raise error
    status = "nonfinite" if isinstance(error, ops.NonFiniteResult) else "error"
    return FrameResult(index, ref, status, str(error) or type(error).__name__)


CSV_COLUMNS = ["frame", "source", "page", "status", "center_row", "center_col",
               "area_px", "thickness_px", "output", "message"]
TRACK_COLUMNS = CSV_COLUMNS[:6] + ["dy_px", "dx_px"] + CSV_COLUMNS[6:]


def _row(frame: FrameResult) -> Dict[str, Any]:
    center = frame.center or (None, None)
    shift = frame.shift or (None, None)
    return {"frame": frame.index, "source": str(frame.ref.path), "page": frame.ref.page,
            "status": frame.status, "center_row": center[0], "center_col": center[1],
            "dy_px": shift[0], "dx_px": shift[1], "area_px": frame.area,
            "thickness_px": frame.thickness, "output": frame.output, "message": frame.message}


def _run(refs: List[FrameRef], task: Callable[..., Any], args: Tuple[Any, ...],
         finish: Callable[[FrameResult, np.ndarray, Any], None], settings: Settings,
         what: str) -> Batch:
    """Loads each frame, runs ``task(image, *args)`` on the executor and hands each result, in
    frame order, to ``finish`` (which writes the outputs and fills in the frame's result)."""
    batch = Batch(out=settings.out)
    report = _Report(len(refs), settings.progress, what)
    try:
        with executor(settings.jobs, settings.scheduler) as (pool, slots):
            queue = Ordered(pool, 2 * slots)

            def settle() -> bool:
                (index, ref, image), future = queue.take()
                error = future.exception()
                if error is None:
                    frame = FrameResult(index, ref)
                    try:
                        finish(frame, image, future.result())
                    except (ValueError, ArithmeticError) as problem:
                        frame = _failure(index, ref, problem)
                else:
                    frame = _failure(index, ref, error)
                batch.frames.append(frame)
                report.done(frame)
                return frame.ok or not settings.fail_fast

            going = True
            try:
                for index, ref in enumerate(refs):
                    if queue.full and not settle():
                        going = False
                        break
                    try:
                        image = load(ref)
                    except FrameError as error:
                        queue.failed((index, ref, None), error)
                        continue
                    queue.submit((index, ref, image), task, image, *args)
                while going and queue.pending:
                    going = settle()
            finally:
                queue.cancel()
    finally:
        report.close()
    return batch


def _prepare(sources: Iterable[Source], settings: Settings, operations: Sequence[str]) -> List[FrameRef]:
    for name in operations:
        ops.operation(name)  # a missing operation stops the batch before any frame
    settings.out = Path(settings.out)
    settings.out.mkdir(parents=True, exist_ok=True)
    refs = expand(sources)
    if not refs:
        raise FileNotFoundError("no input frames")
    return refs


def _frame_stem(frame: FrameResult) -> str:
    return f"{frame.index:04d}-{frame.ref.name}"


def _segment_task(image: np.ndarray, params: ops.RingParams, center: Tuple[int, int], crop: bool) -> np.ndarray:
    return ops.segment_image(image, params, center, crop)


def _measure(frame: FrameResult, phi: np.ndarray) -> None:
    measures = ops.ring_measures(phi)
    if measures is None:
        raise ValueError("the segmented ring is empty")
    frame.area, frame.thickness, frame.center = measures.area, measures.thickness, measures.center


def _write_levelset(frame: FrameResult, image: np.ndarray, phi: np.ndarray, arrays: ArrayOutput,
                    folder: Path) -> None:
    stem = _frame_stem(frame)
    frame.output = arrays.write(stem, phi)
    save_overlay(folder / f"{stem}-contour.png", image, ops.contour_mask(phi))


def _as_center(center: Sequence[float]) -> Tuple[int, int]:
    return int(round(center[0])), int(round(center[1]))


def segment(sources: Iterable[Source], center: Sequence[float], radius: float, inner_radius: float,
            weights: Tuple[float, float] = ops.DEFAULT_WEIGHTS, crop: bool = True,
            settings: Optional[Settings] = None, **options: Any) -> Batch:
    """``level_set`` on every frame around the same circle.

    Writes per frame the level-set function (``NNNN-name-levelset.npy``, or pages of
    ``levelset.tif``) and the contour over the image (``NNNN-name-contour.png``), and ``segment.csv``
    with the ring's area, mean wall thickness and centroid. ``options`` are fields of ``Settings``.
    """
    settings = settings or Settings(**options)
    refs = _prepare(sources, settings, ["level_set", "vizualizace_krivky_vrstevnice"])
    params = ops.RingParams(float(radius), float(inner_radius), float(weights[0]), float(weights[1]))
    table = Table(settings.out / "segment.csv", CSV_COLUMNS)
    arrays = ArrayOutput(settings.out, "levelset", settings.arrays)

    def finish(frame: FrameResult, image: np.ndarray, phi: np.ndarray) -> None:
        _measure(frame, phi)
        _write_levelset(frame, image, phi, arrays, settings.out)

    try:
        batch = _run(refs, _segment_task, (params, _as_center(center), crop), finish, settings, "segment")
        for frame in batch.frames:
            table.write(_row(frame))
    finally:
        table.close()
        arrays.close()
    return batch


def _filter_task(image: np.ndarray) -> np.ndarray:
    return ops.filter_image(image)


def filter_frames(sources: Iterable[Source], settings: Optional[Settings] = None, **options: Any) -> Batch:
    """``filtr`` on every frame: writes ``NNNN-name-filtered.npy`` (or ``filtered.tif``) and a PNG."""
    settings = settings or Settings(**options)
    return _image_per_frame(sources, settings, "filtr", _filter_task, "filtered", save_grey, "filter")


def _contour_task(phi: np.ndarray) -> np.ndarray:
    return ops.contour_mask(phi)


def contour(sources: Iterable[Source], settings: Optional[Settings] = None, **options: Any) -> Batch:
    """The zero-contour mask of every frame (a level-set function): ``NNNN-name-mask.png``, 0 or 255,
    and the mask as an array unless ``arrays`` is "none"."""
    settings = settings or Settings(**options)
    return _image_per_frame(sources, settings, "vizualizace_krivky_vrstevnice", _contour_task, "mask",
                            save_mask, "contour")


def _image_per_frame(sources: Iterable[Source], settings: Settings, operation: str,
                     task: Callable[[np.ndarray], np.ndarray], kind: str,
                     save_png: Callable[[Path, np.ndarray], None], label: str) -> Batch:
    """One image out per frame: the array as ``kind`` and a PNG ``NNNN-name-kind.png``."""
    refs = _prepare(sources, settings, [operation])
    arrays = ArrayOutput(settings.out, kind, settings.arrays)

    def finish(frame: FrameResult, image: np.ndarray, result: np.ndarray) -> None:
        stem = _frame_stem(frame)
        frame.output = arrays.write(stem, result)
        save_png(settings.out / f"{stem}-{kind}.png", result)

    try:
        return _run(refs, task, (), finish, settings, label)
    finally:
        arrays.close()


# --- tracking -------------------------------------------------------------------------------------

#: optf registers ``moving`` onto ``target``: with the previous frame as target and the current one
#: as moving, the structure's move from the previous frame to the current one is this sign times the
#: displacement.
FLOW_SIGN = -1.0


def _flow_task(target: np.ndarray, moving: np.ndarray, radius: float, center: Tuple[int, int],
               crop: bool, flow_scale: ops.FlowScale) -> ops.Flow:
    return ops.flow_image(target, moving, moving, radius, center, crop, flow_scale)


def flow_step(previous: np.ndarray, current: np.ndarray, params: ops.RingParams, center: Point,
              crop: bool = True, flow_scale: ops.FlowScale = "auto") -> Point:
    """The structure's move (rows, cols) in pixels from ``previous`` to ``current``: the mean
    displacement of ``optf`` over the ring between the two radii around ``center``."""
    flow = _flow_task(previous, current, params.radius, _as_center(center), crop, flow_scale)
    return _ring_shift(flow, params, center)


def _ring_shift(flow: ops.Flow, params: ops.RingParams, center: Point) -> Point:
    ring = ops.annulus(flow.dx.shape, center, params.radius, params.inner_radius)
    dy, dx = flow.mean_in(ring)
    return FLOW_SIGN * dy, FLOW_SIGN * dx


def centroid_step(current: np.ndarray, params: ops.RingParams, center: Point, crop: bool = True) -> Point:
    """The centroid (row, col) of the ring that ``level_set`` finds in ``current`` around ``center``."""
    measures = ops.ring_measures(ops.segment_image(current, params, _as_center(center), crop))
    if measures is None:
        raise ValueError("the segmented ring is empty")
    return measures.center


def track(sources: Iterable[Source], center: Sequence[float], radius: float, inner_radius: float,
          weights: Tuple[float, float] = ops.DEFAULT_WEIGHTS, follow: str = DEFAULT_FOLLOW, crop: bool = True,
          flow_scale: ops.FlowScale = "auto", settings: Optional[Settings] = None, **options: Any) -> Batch:
    """Follows a ring through a sequence and segments it on every frame.

    ``follow="flow"``: each frame is registered onto the previous one with ``optf`` in the box around
    the current centre and the centre moves by the mean displacement inside the ring;
    ``follow="centroid"``: the ring is segmented around the previous centre and the centre moves to
    the centroid of the segmented ring. Either way the ring is then segmented at the new centre.
    Writes what ``segment`` writes, into ``track.csv`` with the centre's move per frame.
    """
    if follow not in FOLLOW_METHODS:
        raise ValueError(f"unknown follow method {follow!r}; choose one of {', '.join(FOLLOW_METHODS)}")
    settings = settings or Settings(**options)
    needed = ["level_set", "vizualizace_krivky_vrstevnice"] + (["optf"] if follow == "flow" else [])
    refs = _prepare(sources, settings, needed)
    params = ops.RingParams(float(radius), float(inner_radius), float(weights[0]), float(weights[1]))
    table = Table(settings.out / "track.csv", TRACK_COLUMNS)
    arrays = ArrayOutput(settings.out, "levelset", settings.arrays)
    batch = Batch(out=settings.out)
    report = _Report(len(refs), settings.progress, "track")
    queue: Optional[Ordered] = None
    interrupted = True

    def record(frame: FrameResult) -> bool:
        batch.frames.append(frame)
        table.write(_row(frame))
        report.done(frame)
        return frame.ok or not settings.fail_fast

    try:
        with executor(settings.jobs, settings.scheduler) as (pool, slots):
            queue = Ordered(pool, 2 * slots)

            def settle() -> bool:
                (frame, image), future = queue.take()
                try:
                    phi = future.result()
                    measures = ops.ring_measures(phi)
                    if measures is None:
                        raise ValueError("the segmented ring is empty")
                    frame.area, frame.thickness = measures.area, measures.thickness
                    _write_levelset(frame, image, phi, arrays, settings.out)
                except (ValueError, ArithmeticError) as error:
                    frame = _failure(frame.index, frame.ref, error)
                return record(frame)

            going = True
            here: Point = (float(center[0]), float(center[1]))
            previous: Optional[np.ndarray] = None
            for index, ref in enumerate(refs):
                while going and queue.pending and (queue.full or queue.pending[0][1].done()):
                    going = settle()
                if not going:
                    break
                try:
                    image = load(ref)
                    moved: Optional[Point]
                    if previous is None or follow == "centroid":
                        # The first frame places the ring on the centroid of what the starting
                        # circle segments; the centroid method does so on every frame.
                        phi = pool.submit(_segment_task, image, params, _as_center(here), crop).result()
                        measures = ops.ring_measures(phi)
                        if measures is None:
                            raise ValueError("the segmented ring is empty")
                        step = (measures.center[0] - here[0], measures.center[1] - here[1])
                        moved = None if previous is None else step
                    else:
                        flow = pool.submit(_flow_task, previous, image, params.radius, _as_center(here),
                                           crop, flow_scale).result()
                        step = moved = _ring_shift(flow, params, here)
                except (FrameError, ValueError, ArithmeticError) as error:
                    # The centre stays; the next frame is registered onto the last good one.
                    failed = _failure(index, ref, error)
                    while queue.pending:
                        going = settle() and going
                    going = record(failed) and going
                    continue
                here = (here[0] + step[0], here[1] + step[1])
                previous = image
                frame = FrameResult(index, ref, center=here, shift=moved)
                queue.submit((frame, image), _segment_task, image, params, _as_center(here), crop)
            while going and queue.pending:
                going = settle()
            interrupted = False
            queue.cancel()
    finally:
        if interrupted and queue is not None:
            queue.cancel()
        report.close()
        table.close()
        arrays.close()
    return batch
