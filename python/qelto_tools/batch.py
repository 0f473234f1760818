"""Batches over frames: segment, track, filter and contour, as Python functions.

Each function takes image files, folders, globs or TIFF stacks, computes every frame (in parallel
on threads or a Dask cluster), writes its outputs into a folder in frame order, and returns a
``Batch`` with one ``FrameResult`` per frame. A frame that fails (it does not load, its circle does
not fit, an operation returns non-finite values) is reported and the others go on, unless
``fail_fast``.

Nothing finished is lost: each frame's files are written as soon as it and every frame before it
are done, then its row of the table (``segment.csv``, ``track.csv``, ``filter.csv``,
``contour.csv``), every file under a temporary name renamed into place. So an interrupted, killed or
failed batch leaves a valid table of the frames whose files it wrote. A write error (a full disk)
stops the batch with ``WriteError``. The folder is locked while the batch runs (``RunFolder``).
"""
from __future__ import annotations

import concurrent.futures as cf
import contextlib
import re
import signal
import sys
import threading
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Type

import numpy as np

from qelto_tools import ops
from qelto_tools.frames import FrameError, FrameReader, FrameRef, Source, expand
from qelto_tools.grey import as_grey
from qelto_tools.outputs import ArrayOutput, Table, Writer, grey_picture, overlay
from qelto_tools.parallel import Ordered, executor
from qelto_tools.ring import Point, RingResult, check_parameters, measured
from qelto_tools.runfolder import RunFolder, command_line
from qelto_tools.tracking import RingTracker, check_full_every
from qelto_tools.units import PixelSize, check_frame_rate, check_pixel_size
from qelto_tools.waveform import Waveform

#: Statuses of a frame: "ok", "suspect" (a ring that is not plausible), "error", "nonfinite", and
#: "skipped" (``contour``: a frame that is not a level-set function).
SKIPPED = "skipped"


@dataclass
class FrameResult:
    """One frame of a batch.

    Attributes
    ----------
    index : int
        The frame's number in the batch, from 0.
    ref : FrameRef
        Where the frame came from (file and page).
    status : str
        "ok", "suspect", "error", "nonfinite" or "skipped".
    message : str
        Why the frame is not "ok".
    ring : RingResult or None
        :func:`segment` and :func:`track`: what was found.
    output : str
        Where the frame's array went.
    ok : bool
        ``status == "ok"``.
    """

    index: int
    ref: FrameRef
    status: str = "ok"               #: "ok", "suspect", "error", "nonfinite" or "skipped"
    message: str = ""                #: why the frame is not "ok"
    ring: Optional[RingResult] = None  #: segment and track: what was found
    output: str = ""                 #: where the frame's array went

    @property
    def ok(self) -> bool:
        return self.status == "ok"


@dataclass
class Batch:
    """What a batch did: one :class:`FrameResult` per frame, in frame order.

    Attributes
    ----------
    frames : list of FrameResult
        The frames done, in frame order.
    out : pathlib.Path or None
        The output folder.
    total : int
        The frames the batch was given.
    """

    frames: List[FrameResult] = field(default_factory=list)
    out: Optional[Path] = None
    total: int = 0                   #: frames the batch was given

    @property
    def ok(self) -> bool:
        """Every frame done or skipped, and at least one done."""
        return (len(self.frames) == self.total and any(frame.ok for frame in self.frames)
                and all(frame.ok or frame.status == SKIPPED for frame in self.frames))

    @property
    def failed(self) -> List[FrameResult]:
        """The frames that failed or are suspect."""
        return [frame for frame in self.frames if not frame.ok and frame.status != SKIPPED]

    @property
    def skipped(self) -> List[FrameResult]:
        """The frames skipped (``contour``: frames that are not level-set functions)."""
        return [frame for frame in self.frames if frame.status == SKIPPED]


@dataclass
class Settings:
    """How a batch runs; the same for every command. Its fields are the batch functions' keyword options.

    Attributes
    ----------
    out : pathlib.Path
        The output folder (default ``qelto-out``); one run at a time.
    jobs : int or None
        Threads; all cores when None, inline when 1.
    scheduler : str or None
        A Dask scheduler address (``tcp://HOST:PORT``) or ``"local:N"``.
    connect_timeout : float
        Seconds to reach a scheduler at an address.
    progress : bool or None
        Progress bar; None shows it only in a terminal.
    fail_fast : bool
        Stop at the first frame that fails.
    arrays : str
        Per-frame arrays: "npy", "tiff" (one stack) or "none".
    overwrite : bool
        Replace the files of an earlier run in ``out``, and only those.
    """

    out: Path = Path("qelto-out")
    jobs: Optional[int] = None        #: threads; all cores when None, inline when 1
    scheduler: Optional[str] = None   #: Dask scheduler address or "local:N"
    connect_timeout: float = 10.0     #: seconds to reach a scheduler at an address
    progress: Optional[bool] = None   #: progress bar; None: only in a terminal
    fail_fast: bool = False
    arrays: str = "npy"               #: per-frame arrays: "npy", "tiff" (one stack) or "none"
    overwrite: bool = False           #: replace the files of an earlier run in ``out``


class _Report:
    """Progress bar (tqdm) and problems on standard error: each kind of problem (the same message
    but for its numbers) once, as it first happens, and how often it happened at the end."""

    def __init__(self, total: int, show: Optional[bool], what: str):
        from tqdm import tqdm

        self.bar = tqdm(total=total, unit="frame", desc=what, file=sys.stderr,
                        disable=None if show is None else not show, dynamic_ncols=True)
        self.seen: Dict[str, List[Any]] = {}

    def problem(self, text: str) -> None:
        kind = re.sub(r"[-+]?\d[\d.e+-]*", "#", text)
        if kind in self.seen:
            self.seen[kind][1] += 1
        else:
            self.seen[kind] = [text, 1]
            self.bar.write(f"qelto: {text}", file=sys.stderr)

    def done(self, frame: FrameResult) -> None:
        if not frame.ok:
            self.problem(f"{frame.ref.label}: {frame.message}")
        self.bar.update(1)

    def close(self) -> None:
        self.bar.close()
        for text, count in self.seen.values():
            if count > 1:
                print(f"qelto: {count} times in all: {text}", file=sys.stderr)

    @contextlib.contextmanager
    def warnings(self) -> Iterator[None]:
        """Warnings from any thread during the batch go through ``problem``."""
        shown = warnings.showwarning

        def show(message: Any, category: Any, *args: Any, **kwargs: Any) -> None:
            self.problem(f"{category.__name__}: {' '.join(str(message).split())}")

        warnings.showwarning = show
        try:
            yield
        finally:
            warnings.showwarning = shown


def _one_line(text: str) -> str:
    return " ".join(text.split())


def _failure(index: int, ref: FrameRef, error: BaseException) -> FrameResult:
    if isinstance(error, (ops.MissingOperation, ModuleNotFoundError)):
        raise error  # no frame can succeed: the batch stops and says what to install
    status = "nonfinite" if isinstance(error, ops.NonFiniteResult) else "error"
    return FrameResult(index, ref, status, _one_line(str(error)) or type(error).__name__)


BASE_COLUMNS = ["frame", "source", "page", "status", "reason"]
#: The figures in mm, each the ring result's property of the same name (empty without a pixel size).
MM_COLUMNS = ["outer_diameter_mm", "lumen_diameter_mm", "thickness_mm", "thickness_min_mm", "thickness_max_mm",
              "outer_diameter_mm_se", "lumen_diameter_mm_se", "thickness_mm_se"]
RING_COLUMNS = BASE_COLUMNS + ["time_s", "center_row", "center_col", "outer_radius_px", "inner_radius_px",
                               "thickness_px", "lumen_center_row", "lumen_center_col", "thickness_min_px",
                               "thickness_max_px", "center_row_se", "center_col_se", "outer_radius_se",
                               "inner_radius_se", "thickness_se", *MM_COLUMNS, "ring_area_px", "lumen_area_px",
                               "perimeter_px", "contours", "downsample", "window_row", "window_col", "level_set_calls",
                               "grey", "modality", "dynamic_range_db", "output"]
TRACK_COLUMNS = RING_COLUMNS[:8] + ["dy_px", "dx_px"] + RING_COLUMNS[8:]
IMAGE_COLUMNS = BASE_COLUMNS + ["output", "picture"]


def _stem(frame: FrameResult) -> str:
    return f"{frame.index:04d}-{frame.ref.name}"


class _Job:
    """What a batch does with each frame: start its computation, write its files, give its row."""

    name = ""                      #: the progress label and the table's name
    columns: List[str] = BASE_COLUMNS
    operation = ""                 #: the module function it needs
    ahead: Optional[int] = None    #: frames computed ahead of the one written; None: two per slot

    def __init__(self, writer: Writer, settings: Settings):
        self.writer, self.settings = writer, settings
        self.table = Table(writer, f"{self.name}.csv", self.columns)
        self.pages_at_rows: List[List[int]] = []  #: per row, the stacks' pages when it was added

    def start(self, pool: cf.Executor, image: np.ndarray, ref: FrameRef) -> cf.Future:
        raise NotImplementedError

    def unreadable(self) -> None:
        """A frame that could not be read."""

    def finish(self, frame: FrameResult, image: np.ndarray, result: Any) -> None:
        """Fills in the frame from its result and writes its files."""
        raise NotImplementedError

    def row(self, frame: FrameResult) -> Dict[str, Any]:
        return {"frame": frame.index, "source": str(frame.ref.path), "page": frame.ref.page,
                "status": frame.status, "reason": frame.message, "output": frame.output}

    def stacks(self) -> List[ArrayOutput]:
        """The job's per-frame arrays, whose stacks keep only the pages of the rows in the table."""
        return []

    def add_row(self, frame: FrameResult) -> None:
        self.pages_at_rows.append([stack.pages for stack in self.stacks()])
        self.table.append(self.row(frame))

    def close(self) -> None:
        """Writes the table, then closes the stacks with the pages of its rows: when the table's last
        rewrite fails (a full disk), the frames it could not add lose their pages too."""
        closes: List[Callable[[], None]] = [self.table.close]
        for k, stack in enumerate(self.stacks()):
            closes.append(lambda stack=stack, k=k: stack.close(
                self.pages_at_rows[self.table.written - 1][k] if self.table.written > 0 else 0))
        failure: Optional[BaseException] = None
        for close in closes:
            try:
                close()
            except BaseException as error:  # the first error is the one to report
                failure = failure or error
        if failure is not None:
            raise failure


def _run(sources: Iterable[Source], settings: Settings, job_type: Type[_Job], *job_args: Any) -> Batch:
    """The batch loop: loads each frame, starts its computation a bounded number of frames ahead,
    and takes the results back in frame order, writing each frame's files and then its row."""
    ops.operation(job_type.operation)  # a missing operation stops the batch before anything else
    settings.out = Path(settings.out)
    refs = expand(sources)
    if not refs:
        raise FileNotFoundError("no input frames")
    with RunFolder(settings.out, command_line(), settings.overwrite, (ref.path for ref in refs)) as folder:
        job: _Job = job_type(Writer(folder.path, folder.record), settings, *job_args)
        batch = Batch(out=folder.path, total=len(refs))
        report = _Report(len(refs), settings.progress, job.name)
        try:
            with report.warnings(), FrameReader() as reader, \
                    executor(settings.jobs, settings.scheduler, settings.connect_timeout) as (pool, slots):
                queue = Ordered(pool, job.ahead or 2 * slots)
                try:
                    _loop(refs, job, reader, queue, batch, report, settings.fail_fast)
                finally:
                    queue.cancel()
        except BaseException:
            with contextlib.suppress(OSError):  # the first error is the one to report
                job.close()
            raise
        else:
            job.close()
        finally:
            report.close()
    return batch


@contextlib.contextmanager
def _interrupt_deferred() -> Iterator[None]:
    """Ctrl+C (or a termination the command handles) waits until the block is done: a frame's files
    and its row are written together."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: List[Any] = []
    kinds = (signal.SIGINT, signal.SIGTERM)
    previous = {kind: signal.signal(kind, lambda *received: caught.append(received)) for kind in kinds}
    try:
        yield
    finally:
        for kind in kinds:
            signal.signal(kind, previous[kind])
    if caught:
        handler: Any = previous[caught[0][0]]
        if callable(handler):
            handler(*caught[0])


def _loop(refs: List[FrameRef], job: _Job, reader: FrameReader, queue: Ordered, batch: Batch,
          report: _Report, fail_fast: bool) -> None:
    def settle() -> bool:
        (index, ref, image), future = queue.take()
        error = future.exception()
        frame = FrameResult(index, ref)
        with _interrupt_deferred():
            if error is None:
                try:
                    job.finish(frame, image, future.result())
                except (ValueError, ArithmeticError) as problem:
                    frame = _failure(index, ref, problem)
            else:
                frame = _failure(index, ref, error)
            job.add_row(frame)
            batch.frames.append(frame)
            report.done(frame)
        return frame.ok or frame.status == SKIPPED or not fail_fast

    for index, ref in enumerate(refs):
        if queue.full and not settle():
            return
        try:
            image = reader.load(ref)
        except FrameError as error:
            job.unreadable()
            queue.failed((index, ref, None), error)
            continue
        try:
            future = job.start(queue.pool, image, ref)
        except (ValueError, ArithmeticError) as error:
            queue.failed((index, ref, None), error)
        else:
            queue.add((index, ref, image), future)
    while queue.pending:
        if not settle():
            return


# --- rings ----------------------------------------------------------------------------------------

Circle = Tuple[Tuple[float, float], float, Optional[float]]  #: centre, radius, inner radius


class _Units:
    """Each frame's pixel size and time: as given, else as its file tells them (the pixel size
    where the circle lies, found once per file)."""

    def __init__(self, center: Point, pixel_size: Optional[PixelSize], frame_rate: Optional[float]):
        self.center, self.given, self.rate = center, pixel_size, frame_rate
        self.files: Dict[Path, Optional[PixelSize]] = {}

    def pixel_size(self, ref: FrameRef) -> Optional[PixelSize]:
        if self.given is not None:
            return self.given
        if ref.path not in self.files:
            # Its warnings (a region the export resized) are said once per file, each run.
            with warnings.catch_warnings():
                warnings.simplefilter("always")
                self.files[ref.path] = ref.info.pixel_size_at(self.center, str(ref.path))
        return self.files[ref.path]

    def time_s(self, frame: FrameResult) -> Optional[float]:
        """A given frame rate times the batch's frames as one sequence; else the file's own times."""
        return frame.index / self.rate if self.rate is not None else frame.ref.time_s


class _RingJob(_Job):
    """``measure_ring`` on every frame: the window's level set, the labels, the overlay and a row."""

    name, columns, operation = "segment", RING_COLUMNS, "level_set"

    def __init__(self, writer: Writer, settings: Settings, circle: Circle, ring: Dict[str, Any], units: _Units):
        super().__init__(writer, settings)
        self.circle, self.options, self.units = circle, ring, units
        self.levelsets = ArrayOutput(writer, "levelset", settings.arrays)
        self.labels = ArrayOutput(writer, "labels", "tiff" if settings.arrays == "tiff" else "none")

    def options_for(self, ref: FrameRef) -> Dict[str, Any]:
        """The measurement's options for a frame: without a modality, B-mode for an ultrasound
        DICOM file (Modality US) and plain otherwise."""
        if self.options.get("modality") is not None:
            return self.options
        modality = "bmode" if ref.info.modality == "US" else "plain"
        return dict(self.options, modality=modality)

    def start(self, pool: cf.Executor, image: np.ndarray, ref: FrameRef) -> cf.Future:
        return pool.submit(measured, image, *self.circle, self.options_for(ref))

    def finish(self, frame: FrameResult, image: np.ndarray, ring: RingResult) -> None:
        frame.ring = ring
        ring.pixel_size, ring.time_s = self.units.pixel_size(frame.ref), self.units.time_s(frame)
        if ring.status != "ok":
            frame.status, frame.message = ring.status, _one_line(ring.reason)
        if ring.labels is None:
            return
        stem = _stem(frame)
        if ring.level_set is not None:  # a followed frame has none
            frame.output = self.levelsets.write(stem, ring.level_set)
        if self.labels.fmt == "tiff":
            self.labels.write(stem, ring.labels)
        else:
            self.writer.png(f"{stem}-labels.png", ring.labels.astype(np.uint8))
        lines = [line for line in (ring.outer_contour, ring.inner_contour) if line is not None]
        self.writer.png(f"{stem}-contour.png", overlay(image, lines, ring.start))

    def row(self, frame: FrameResult) -> Dict[str, Any]:
        row = dict(super().row(frame), time_s=self.units.time_s(frame))
        ring = frame.ring
        if ring is not None and ring.center is not None:
            row.update({name: getattr(ring, name) for name in MM_COLUMNS})
            row.update(center_row=ring.center[0], center_col=ring.center[1], outer_radius_px=ring.outer_radius,
                       inner_radius_px=ring.inner_radius, thickness_px=ring.thickness, ring_area_px=ring.ring_area,
                       lumen_area_px=ring.lumen_area, perimeter_px=ring.perimeter, contours=ring.contours,
                       downsample=ring.downsample, level_set_calls=ring.level_set_calls, grey=ring.grey,
                       modality=ring.modality, dynamic_range_db=ring.dynamic_range)
            if ring.lumen_center is not None:
                row.update(lumen_center_row=ring.lumen_center[0], lumen_center_col=ring.lumen_center[1])
            if ring.center_se is not None:
                row.update(center_row_se=ring.center_se[0], center_col_se=ring.center_se[1])
            row.update(thickness_min_px=ring.thickness_min, thickness_max_px=ring.thickness_max,
                       outer_radius_se=ring.outer_radius_se, inner_radius_se=ring.inner_radius_se,
                       thickness_se=ring.thickness_se)
            if ring.window_offset is not None:
                row.update(window_row=ring.window_offset[0], window_col=ring.window_offset[1])
            if ring.move is not None:
                row.update(dy_px=ring.move[0], dx_px=ring.move[1])
        return row

    def stacks(self) -> List[ArrayOutput]:
        return [self.levelsets, self.labels]


class _TrackJob(_RingJob):
    """Each frame followed from the previous one's result (``RingTracker``), one at a time; each
    full measurement on the pool."""

    name, columns, ahead = "track", TRACK_COLUMNS, 1

    def __init__(self, writer: Writer, settings: Settings, circle: Circle, ring: Dict[str, Any], units: _Units,
                 full_every: Optional[int] = None):
        super().__init__(writer, settings, circle, ring, units)
        self.tracker = RingTracker(*circle, full_every=full_every)
        self.rings: List[Optional[RingResult]] = []  #: per row, for the waveform

    def start(self, pool: cf.Executor, image: np.ndarray, ref: FrameRef) -> cf.Future:
        options = self.options_for(ref)

        def measure(frame: np.ndarray, start: Tuple[float, float], size: float,
                    lumen: Optional[float]) -> RingResult:
            return pool.submit(measured, frame, start, size, lumen, options).result()

        future: cf.Future = cf.Future()
        future.set_result(self.tracker.follow(image, measure, options))
        return future

    def unreadable(self) -> None:
        self.tracker.skip()

    def add_row(self, frame: FrameResult) -> None:
        super().add_row(frame)
        self.rings.append(frame.ring)

    def close(self) -> None:
        """Writes ``waveform.png`` of the frames in the table, then the table and stacks."""
        try:
            if any(ring is not None and ring.outer_radius is not None for ring in self.rings):
                figure = Waveform.from_rings(self.rings).figure()
                self.writer.file("waveform.png", lambda file: figure.savefig(file, format="png", dpi=100))
        finally:
            super().close()


def _ring_batch(job: Type[_RingJob], sources: Iterable[Source], center: Sequence[float], radius: float,
                inner_radius: Optional[float], settings: Optional[Settings], ring: Optional[Dict[str, Any]],
                pixel_size: Any, frame_rate: Optional[float], options: Dict[str, Any], *job_args: Any) -> Batch:
    settings = settings or Settings(**options)
    ring = dict(ring or {})
    # Parameters no frame can satisfy stop the batch before it starts (``ParameterError``).
    start, radius, inner_radius, weights, _ = check_parameters(center, radius, inner_radius,
                                                               ring.get("weights"), ring.get("grey", "auto"),
                                                               ring.get("modality") or "plain",
                                                               ring.get("dynamic_range"))
    units = _Units(start, check_pixel_size(pixel_size), check_frame_rate(frame_rate))
    if weights is not None:
        ring["weights"] = weights
    return _run(sources, settings, job, (start, radius, inner_radius), ring, units, *job_args)


#: The parameters, result and errors of ``segment`` and ``track``, written once for both docstrings.
_RING_BATCH_SECTIONS = """    Parameters
    ----------
    sources : iterable of str or path
        Image files, folders (their image files by name), globs or multi-page TIFF stacks, in frame
        order; ``.npy`` files may hold a 2-D array or a 3-D stack.
    center : sequence of float
        The circle placed on the ring (row, col), pixels.
    radius : float
        Roughly the ring's outer radius, pixels.
    inner_radius : float, optional
        The lumen's radius if known; found otherwise.
    settings : Settings, optional
        How the batch runs; or give its fields as keyword options instead.
    **options
        Fields of :class:`Settings`: ``out``, ``jobs``, ``scheduler``, ``progress``, ``arrays``, ...
    ring : dict, optional
        Options of :func:`measure_ring`: ``grey``, ``refine``, ``weights``, ``rounds``, ``modality``
        (without it, "bmode" for an ultrasound DICOM file, Modality US, and "plain" otherwise),
        ``dynamic_range``.
    pixel_size : float or (float, float), optional
        The pixel size in mm (one value, or row and column) for every frame, instead of what the
        files tell (a DICOM file's ultrasound region that holds the circle, else its Pixel Spacing).
    frame_rate : float, optional
        Frames per second: frame k of the batch is at k / ``frame_rate`` s, instead of the times
        the files tell (DICOM Frame Time, Frame Time Vector or Cine Rate, a video's frame rate).
    full_every : int, optional
        :func:`track` only: the full measurement at least every this many frames; None (the
        default) only where following fails.

    Returns
    -------
    Batch
        One :class:`FrameResult` per frame.

    Raises
    ------
    ParameterError
        For ring parameters no frame can satisfy, before the first frame.
    UsageError
        For an unusable output folder, one in use or holding an earlier run, or an unreachable
        scheduler.
    WriteError
        When a file cannot be written; every file written before it is whole.

"""


def _ring_batch_doc(function: Any) -> Any:
    if function.__doc__:  # None under python -OO
        function.__doc__ = function.__doc__.replace("    {sections}\n", _RING_BATCH_SECTIONS)
    return function


@_ring_batch_doc
def segment(sources: Iterable[Source], center: Sequence[float], radius: float,
            inner_radius: Optional[float] = None, settings: Optional[Settings] = None,
            ring: Optional[Dict[str, Any]] = None, *, pixel_size: Any = None, frame_rate: Optional[float] = None,
            **options: Any) -> Batch:
    """Runs :func:`measure_ring` on every frame around the same circle, and writes the results.

    Writes per frame the window of the level set in pixels (``NNNN-name-levelset.npy``, or pages of
    ``levelset.tif``), the labels (``NNNN-name-labels.png``: 0 background, 1 wall, 2 lumen, or pages of
    ``labels.tif``) and the contours and start circle over the image (``NNNN-name-contour.png``), and
    ``segment.csv`` with the figures.

    {sections}
    Examples
    --------
    Three frames of the built-in sample, stored as one ``.npy`` stack:

    >>> import numpy as np
    >>> from qelto_tools import segment
    >>> from qelto_tools.demo import sample_sequence
    >>> frames, truth = sample_sequence(3, (1, -1))
    >>> np.save("ring.npy", np.stack(frames))
    >>> result = segment(["ring.npy"], center=(65, 63), radius=24, out="rings", progress=False)
    >>> result.ok, [frame.ring.status for frame in result.frames]
    (True, ['ok', 'ok', 'ok'])
    >>> sorted(path.name for path in result.out.glob("0000-*"))
    ['0000-ring-p0000-contour.png', '0000-ring-p0000-labels.png', '0000-ring-p0000-levelset.npy']
    """
    return _ring_batch(_RingJob, sources, center, radius, inner_radius, settings, ring, pixel_size, frame_rate,
                       options)


@_ring_batch_doc
def track(sources: Iterable[Source], center: Sequence[float], radius: float,
          inner_radius: Optional[float] = None, settings: Optional[Settings] = None,
          ring: Optional[Dict[str, Any]] = None, *, pixel_size: Any = None, frame_rate: Optional[float] = None,
          full_every: Optional[int] = None, **options: Any) -> Batch:
    """Follows a ring through a sequence and writes what it found on every frame.

    Frames are taken one after the other (:class:`RingTracker`): after an "ok" frame, the next one
    is followed from it (the contours carried by the frames' move and fitted again to its edges);
    the full measurement runs on the first frame, where following fails its checks, and every
    ``full_every`` frames when that is given (1: on every frame, from the previous centre plus the
    previous move). Writes what :func:`segment` writes (a followed frame has no level set), into
    ``track.csv``, with the centre's move from the previous frame and the path that measured it
    (``contours``), and ``waveform.png``: the diameters against time (:class:`Waveform`).

    {sections}

    Examples
    --------
    >>> import numpy as np
    >>> from qelto_tools import track
    >>> from qelto_tools.demo import sample_sequence
    >>> frames, truth = sample_sequence(3, (1, -1))
    >>> np.save("ring.npy", np.stack(frames))
    >>> result = track(["ring.npy"], center=(65, 63), radius=24, out="tracked", progress=False)
    >>> [[round(x) for x in frame.ring.move] for frame in result.frames[1:]]
    [[1, -1], [1, -1]]
    >>> (result.out / "track.csv").exists()
    True
    """
    return _ring_batch(_TrackJob, sources, center, radius, inner_radius, settings, ring, pixel_size, frame_rate,
                       options, check_full_every(full_every))


# --- one image per frame --------------------------------------------------------------------------

class _ImageJob(_Job):
    """One image out per frame: the array (``NNNN-name-KIND.npy`` or pages of ``KIND.tif``) and a
    picture."""

    kind = ""
    columns = IMAGE_COLUMNS

    def __init__(self, writer: Writer, settings: Settings):
        super().__init__(writer, settings)
        self.arrays = ArrayOutput(writer, self.kind, settings.arrays)
        self.pictures: Dict[int, str] = {}

    @staticmethod
    def compute(image: np.ndarray) -> Any:
        """The result, or why the job does not take the frame; runs on the pool."""
        raise NotImplementedError

    def picture(self, stem: str, image: np.ndarray, result: np.ndarray) -> str:
        raise NotImplementedError

    def start(self, pool: cf.Executor, image: np.ndarray, ref: FrameRef) -> cf.Future:
        return pool.submit(type(self).compute, image)

    def finish(self, frame: FrameResult, image: np.ndarray, result: Any) -> None:
        if isinstance(result, str):  # a frame the job does not take, and why
            frame.status, frame.message = SKIPPED, result
            return
        stem = _stem(frame)
        frame.output = self.arrays.write(stem, result)
        self.pictures[frame.index] = self.picture(stem, image, result)

    def row(self, frame: FrameResult) -> Dict[str, Any]:
        return dict(super().row(frame), picture=self.pictures.pop(frame.index, ""))

    def stacks(self) -> List[ArrayOutput]:
        return [self.arrays]


class _FilterJob(_ImageJob):
    """``filtr`` on every frame (colour frames made grey). The picture holds the smoothed grey
    values: an 8-bit PNG for frames stored in 8 bits, a 16-bit PNG for 16 bits (values rounded and
    clipped to the kind's range), a float32 TIFF for every other kind."""

    name, kind, operation = "filter", "filtered", "filtr"

    @staticmethod
    def compute(image: np.ndarray) -> Any:
        return ops.filter_image(as_grey(image)[0])

    def picture(self, stem: str, image: np.ndarray, result: np.ndarray) -> str:
        pixels = grey_picture(result, image.dtype)
        if pixels is None:
            return self.writer.tiff(f"{stem}-{self.kind}.tif", result.astype(np.float32))
        return self.writer.png(f"{stem}-{self.kind}.png", pixels)


class _ContourJob(_ImageJob):
    """The zero-contour mask of every frame that is a level-set function (a 2-D array whose values
    take both signs); other frames are skipped, with the reason."""

    name, kind, operation = "contour", "mask", "vizualizace_krivky_vrstevnice"

    @staticmethod
    def compute(image: np.ndarray) -> Any:
        if image.ndim != 2:
            return "not a level-set function: a colour image"
        values = image[np.isfinite(image)] if np.issubdtype(image.dtype, np.floating) else image
        if not (values.size and values.min() < 0 < values.max()):
            return "not a level-set function: its values do not take both signs, so it has no zero contour"
        return ops.contour_mask(image)

    def picture(self, stem: str, image: np.ndarray, result: np.ndarray) -> str:
        return self.writer.png(f"{stem}-{self.kind}.png", np.where(result != 0, 255, 0).astype(np.uint8))


def filter_frames(sources: Iterable[Source], settings: Optional[Settings] = None, **options: Any) -> Batch:
    """Smooths every frame by ``filtr`` and writes the results.

    Writes ``NNNN-name-filtered.npy`` (or pages of ``filtered.tif``), a picture of the smoothed grey
    values (``NNNN-name-filtered.png``, 8 or 16 bits as the frame was stored, or
    ``NNNN-name-filtered.tif`` in float32 for other kinds) and ``filter.csv``. Colour frames are made
    grey first.

    Parameters
    ----------
    sources : iterable of str or path
        Image files, folders, globs or multi-page TIFF stacks, in frame order.
    settings : Settings, optional
        How the batch runs; or give its fields as keyword options instead.
    **options
        Fields of :class:`Settings`: ``out``, ``jobs``, ``scheduler``, ``progress``, ``arrays``, ...

    Returns
    -------
    Batch
        One :class:`FrameResult` per frame.

    Raises
    ------
    ParameterError
        For ring parameters no frame can satisfy, before the first frame.
    UsageError
        For an unusable output folder, one in use or holding an earlier run, or an unreachable
        scheduler.
    WriteError
        When a file cannot be written; every file written before it is whole.

    Examples
    --------
    >>> import numpy as np
    >>> from qelto_tools import filter_frames
    >>> from qelto_tools.demo import sample_frame
    >>> np.save("frame.npy", sample_frame())
    >>> result = filter_frames(["frame.npy"], out="smoothed", progress=False)
    >>> result.ok, result.frames[0].output
    (True, '0000-frame-filtered.npy')
    >>> np.load(result.out / result.frames[0].output).shape
    (128, 128)
    """
    return _run(sources, settings or Settings(**options), _FilterJob)


def contour(sources: Iterable[Source], settings: Optional[Settings] = None, **options: Any) -> Batch:
    """Writes the zero-contour mask of every frame that is a level-set function.

    Writes ``NNNN-name-mask.png``, 0 or 255, the mask as an array unless ``arrays`` is "none", and
    ``contour.csv``; frames that are not level-set functions (pictures, colour images) are skipped
    with the reason.

    Parameters
    ----------
    sources : iterable of str or path
        Image files, folders, globs or multi-page TIFF stacks, in frame order.
    settings : Settings, optional
        How the batch runs; or give its fields as keyword options instead.
    **options
        Fields of :class:`Settings`: ``out``, ``jobs``, ``scheduler``, ``progress``, ``arrays``, ...

    Returns
    -------
    Batch
        One :class:`FrameResult` per frame.

    Raises
    ------
    ParameterError
        For ring parameters no frame can satisfy, before the first frame.
    UsageError
        For an unusable output folder, one in use or holding an earlier run, or an unreachable
        scheduler.
    WriteError
        When a file cannot be written; every file written before it is whole.

    Examples
    --------
    >>> import numpy as np
    >>> from qelto_tools import contour
    >>> i, j = np.mgrid[:32, :32]
    >>> np.save("circle.npy", np.hypot(i - 16, j - 16) - 8.0)
    >>> result = contour(["circle.npy"], out="masks", progress=False)
    >>> result.ok, sorted(path.name for path in result.out.glob("*mask*"))
    (True, ['0000-circle-mask.npy', '0000-circle-mask.png'])
    """
    return _run(sources, settings or Settings(**options), _ContourJob)
