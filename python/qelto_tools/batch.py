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
from qelto_tools.outputs import ArrayOutput, Table, save_grey, save_labels, save_mask, save_overlay
from qelto_tools.parallel import Ordered, executor
from qelto_tools.ring import RingResult, RingTracker, measured


@dataclass
class FrameResult:
    index: int
    ref: FrameRef
    status: str = "ok"               #: "ok", "suspect", "error" or "nonfinite"
    message: str = ""                #: why the frame is not "ok"
    ring: Optional[RingResult] = None  #: segment and track: what was found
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


CSV_COLUMNS = ["frame", "source", "page", "status", "reason", "center_row", "center_col",
               "outer_radius_px", "inner_radius_px", "thickness_px", "ring_area_px", "lumen_area_px",
               "perimeter_px", "contours", "downsample", "window_row", "window_col", "level_set_calls",
               "grey", "output"]
TRACK_COLUMNS = CSV_COLUMNS[:7] + ["dy_px", "dx_px"] + CSV_COLUMNS[7:]


def _row(frame: FrameResult) -> Dict[str, Any]:
    row: Dict[str, Any] = {"frame": frame.index, "source": str(frame.ref.path), "page": frame.ref.page,
                           "status": frame.status, "reason": frame.message, "output": frame.output}
    ring = frame.ring
    if ring is not None and ring.center is not None:
        row.update(center_row=ring.center[0], center_col=ring.center[1], outer_radius_px=ring.outer_radius,
                   inner_radius_px=ring.inner_radius, thickness_px=ring.thickness, ring_area_px=ring.ring_area,
                   lumen_area_px=ring.lumen_area, perimeter_px=ring.perimeter, contours=ring.contours,
                   downsample=ring.downsample, level_set_calls=ring.level_set_calls, grey=ring.grey)
        if ring.window_offset is not None:
            row.update(window_row=ring.window_offset[0], window_col=ring.window_offset[1])
        if ring.move is not None:
            row.update(dy_px=ring.move[0], dx_px=ring.move[1])
    return row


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


class _RingWriter:
    """Writes a frame's ring: the window's level set, the labels, the overlay, and the table row."""

    def __init__(self, settings: Settings, table_name: str, columns: List[str]):
        self.folder = settings.out
        self.table = Table(settings.out / table_name, columns)
        self.levelsets = ArrayOutput(settings.out, "levelset", settings.arrays)
        self.labels = ArrayOutput(settings.out, "labels", "tiff" if settings.arrays == "tiff" else "none")

    def finish(self, frame: FrameResult, image: np.ndarray, ring: RingResult) -> None:
        """Fills in the frame from the ring found and writes its files."""
        frame.ring = ring
        if ring.status != "ok":
            frame.status, frame.message = ring.status, ring.reason
        if ring.level_set is None or ring.labels is None:
            return
        stem = _frame_stem(frame)
        frame.output = self.levelsets.write(stem, ring.level_set)
        if self.labels.fmt == "tiff":
            self.labels.write(stem, ring.labels)
        else:
            save_labels(self.folder / f"{stem}-labels.png", ring.labels)
        lines = [line for line in (ring.outer_contour, ring.inner_contour) if line is not None]
        save_overlay(self.folder / f"{stem}-contour.png", image, lines, ring.start)

    def row(self, frame: FrameResult) -> None:
        self.table.write(_row(frame))

    def close(self) -> None:
        self.table.close()
        self.levelsets.close()
        self.labels.close()


def segment(sources: Iterable[Source], center: Sequence[float], radius: float,
            inner_radius: Optional[float] = None, settings: Optional[Settings] = None,
            ring: Optional[Dict[str, Any]] = None, **options: Any) -> Batch:
    """``measure_ring`` on every frame around the same circle.

    Writes per frame the window of the level set in pixels (``NNNN-name-levelset.npy``, or pages of
    ``levelset.tif``), the labels (``NNNN-name-labels.png``: 0 background, 1 wall, 2 lumen, or pages of
    ``labels.tif``) and the contours and start circle over the image (``NNNN-name-contour.png``), and
    ``segment.csv`` with the figures. ``ring`` holds options of ``measure_ring`` (``grey``,
    ``refine``, ``weights``, ``rounds``); ``options`` are fields of ``Settings``.
    """
    settings = settings or Settings(**options)
    refs = _prepare(sources, settings, ["level_set"])
    writer = _RingWriter(settings, "segment.csv", CSV_COLUMNS)
    args = ((float(center[0]), float(center[1])), float(radius), inner_radius, dict(ring or {}))
    try:
        batch = _run(refs, measured, args, writer.finish, settings, "segment")
        for frame in batch.frames:
            writer.row(frame)
    finally:
        writer.close()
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

def track(sources: Iterable[Source], center: Sequence[float], radius: float,
          inner_radius: Optional[float] = None, settings: Optional[Settings] = None,
          ring: Optional[Dict[str, Any]] = None, **options: Any) -> Batch:
    """Follows a ring through a sequence: each frame is measured from the previous centre plus the
    previous move (``RingTracker``), one frame after the other. Writes what ``segment`` writes, into
    ``track.csv``, with the centre's move from the previous frame.
    """
    settings = settings or Settings(**options)
    refs = _prepare(sources, settings, ["level_set"])
    writer = _RingWriter(settings, "track.csv", TRACK_COLUMNS)
    tracker = RingTracker(center, radius, inner_radius)
    batch = Batch(out=settings.out)
    report = _Report(len(refs), settings.progress, "track")
    try:
        with executor(settings.jobs, settings.scheduler) as (pool, _):
            def measure(image: np.ndarray, start: Tuple[float, float], size: float,
                        lumen: Optional[float]) -> RingResult:
                return pool.submit(measured, image, start, size, lumen, dict(ring or {})).result()

            for index, ref in enumerate(refs):
                frame = FrameResult(index, ref)
                try:
                    image = load(ref)
                except FrameError as error:
                    tracker.skip()
                    frame = _failure(index, ref, error)
                else:
                    try:
                        writer.finish(frame, image, tracker.follow(image, measure))
                    except (ValueError, ArithmeticError) as error:
                        frame = _failure(index, ref, error)
                batch.frames.append(frame)
                writer.row(frame)
                report.done(frame)
                if not frame.ok and settings.fail_fast:
                    break
    finally:
        report.close()
        writer.close()
    return batch
