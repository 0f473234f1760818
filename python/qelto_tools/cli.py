"""The `qelto` command.

Every error is one line on standard error that says what to do (``--debug`` adds the traceback).
Exit codes: 0 when every frame succeeded, 1 when some frame failed or its ring is suspect (or an
output file could not be written), 2 for a usage or environment error (a bad option, an unusable
``--out``, a missing extra, an unreachable scheduler, a module without the operation), 130 when
interrupted (143 when terminated by SIGTERM, taken the same way). An interrupted or failed batch keeps every frame it finished, with its table row.
"""
from __future__ import annotations

import argparse
import re
import signal
import sys
import threading
import traceback
from pathlib import Path
from typing import Any, List, NoReturn, Optional

from qelto_tools import batch as batch_module
from qelto_tools import ops, parallel
from qelto_tools.errors import UsageError, missing_extra
from qelto_tools.grey import GreyMap, GreySetting
from qelto_tools.outputs import ArrayOutput, WriteError
from qelto_tools.parallel import check_scheduler
from qelto_tools.ring import ParameterError, check_parameters
from qelto_tools.ring.parameters import MODALITIES
from qelto_tools.tracking import check_full_every
from qelto_tools.units import check_frame_rate, check_pixel_size
from qelto_tools.waveform import Waveform

#: The options that set each parameter of a ring measurement, for its error messages.
OPTIONS = {"center": "--center", "radius": "--radius", "inner_radius": "--inner-radius",
           "weights": "--weights", "grey": "--grey", "modality": "--modality",
           "dynamic_range": "--dynamic-range", "pixel_size": "--pixel-size", "frame_rate": "--frame-rate",
           "full_every": "--full-every"}


class _Parser(argparse.ArgumentParser):
    """Usage errors in one line. Negative numbers, in scientific notation too, and grey ranges that
    start with one (``-1e3:5e3``) are values, not options."""

    def __init__(self, *args: Any, **kwargs: Any):
        super().__init__(*args, **kwargs)
        self._negative_number_matcher = re.compile(r"^-(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?(:.*)?$|^-inf(:.*)?$")

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: {message} (see '{self.prog} --help')\n")


def _jobs(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of threads >= 1, got {text!r}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected a number of seconds > 0, got {text!r}")
    return value


def _scheduler(text: str) -> str:
    try:
        return check_scheduler(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _grey(text: str) -> GreySetting:
    try:
        return GreyMap.parse(text).setting
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _common(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--debug", action="store_true", help="show the traceback of an error")


def _batch_options(parser: argparse.ArgumentParser, arrays_help: str) -> None:
    parser.add_argument("files", nargs="+", metavar="FILES",
                        help="image files, folders, globs or multi-page TIFF stacks, in frame order")
    parser.add_argument("--out", type=Path, default=Path("qelto-out"),
                        help="output folder (default: qelto-out); one run at a time")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace the files an earlier run wrote into --out (and only those)")
    parser.add_argument("--arrays", choices=ArrayOutput.FORMATS, default="npy",
                        help=f"{arrays_help}: one .npy file per frame, one TIFF stack, or none (default: npy)")
    run = parser.add_argument_group("running")
    run.add_argument("--jobs", type=_jobs, metavar="N", help="threads (default: all cores; 1 runs inline)")
    run.add_argument("--scheduler", type=_scheduler, metavar="ADDRESS|local:N",
                     help="run on the Dask distributed scheduler at ADDRESS, or on a local cluster of N "
                          "processes (needs pip install 'qelto[dask]')")
    run.add_argument("--connect-timeout", type=_seconds, default=10.0, metavar="SECONDS",
                     help="how long to try to reach the scheduler at ADDRESS (default: 10)")
    run.add_argument("--quiet", action="store_true", help="no progress bar and no summary")
    run.add_argument("--fail-fast", action="store_true", help="stop at the first frame that fails")
    _common(parser)


def _ring_options(parser: argparse.ArgumentParser) -> None:
    ring = parser.add_argument_group("ring")
    ring.add_argument("--center", type=float, nargs=2, metavar=("ROW", "COL"), required=True,
                      help="centre of the circle you place on the ring, pixels (row, then column)")
    ring.add_argument("--radius", type=float, required=True,
                      help="roughly the ring's outer radius, pixels (0.8 to 1.3 times it will do)")
    ring.add_argument("--inner-radius", type=float,
                      help="roughly the lumen's radius, pixels (default: found from the image)")
    ring.add_argument("--grey", type=_grey, default="auto", metavar="auto|none|LO:HI",
                      help="how grey values are mapped onto the range level_set works in: auto (the crop's "
                           "1st to 99th percentile), none (as stored), or the range LO:HI (default: auto)")
    ring.add_argument("--no-refine", dest="refine", action="store_false",
                      help="report level_set's own contours instead of refining them onto the image's edges")
    ring.add_argument("--weights", type=float, nargs=2, metavar=("OUTER", "INNER"),
                      help="fixed edge weights of the outer and the inner contour, >= 0 "
                           "(default: set per crop, so that the contours stop on the ring's edges)")
    ring.add_argument("--modality", choices=MODALITIES,
                      help="plain grey levels, or bmode: ultrasound B-mode frames, whose grey level is the "
                           "echo's level in dB (default: bmode for a DICOM file whose Modality is US, "
                           "plain otherwise)")
    ring.add_argument("--dynamic-range", type=float, metavar="DB",
                      help="with --modality bmode: the dynamic range in dB that the grey scale spans, "
                           "10 to 120 (default: estimated from the speckle on each frame)")
    units = parser.add_argument_group("units")
    units.add_argument("--pixel-size", type=float, nargs="+", metavar="MM",
                       help="pixel size in mm: one value, or the row and the column size (default: a DICOM "
                            "file's ultrasound region that holds the circle, else its Pixel Spacing)")
    units.add_argument("--frame-rate", type=float, metavar="HZ",
                       help="frames per second, frame k of the batch at k / HZ seconds (default: a DICOM "
                            "file's Frame Time, Frame Time Vector or Cine Rate, or a video's frame rate)")


def _version() -> str:
    import qelto

    return f"qelto {getattr(qelto, '__version__', 'unknown')}"


def parser() -> argparse.ArgumentParser:
    main_parser = _Parser(prog="qelto", description="Image operations of the qelto module.")
    main_parser.add_argument("--version", action="version", version=_version())
    commands = main_parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                          parser_class=_Parser)
    demo = commands.add_parser("demo", help="run the operations on a built-in sample and write pictures")
    demo.add_argument("--out", type=Path, default=Path("demo-out"), help="folder for the pictures (default: demo-out)")
    _common(demo)

    segment = commands.add_parser("segment", help="segment a ring around a circle on every frame (level_set)")
    _batch_options(segment, "level sets")
    _ring_options(segment)

    track = commands.add_parser("track", help="follow a ring through a sequence and segment it on every frame")
    _batch_options(track, "level sets")
    _ring_options(track)
    track.add_argument("--full-every", type=int, metavar="N",
                       help="the full measurement (level_set) at least every N frames; 1: on every frame "
                            "(default: on the first frame and wherever following the ring fails its checks)")

    filt = commands.add_parser("filter", help="smooth every frame by curvature flow (filtr)")
    _batch_options(filt, "smoothed images")

    contour = commands.add_parser("contour", help="zero-contour mask of every frame that is a level-set function")
    _batch_options(contour, "masks")
    return main_parser


def _summary(result: batch_module.Batch, quiet: bool) -> int:
    failed, skipped = result.failed, result.skipped
    done = len(result.frames) - len(failed) - len(skipped)
    if done == 0:
        if failed:
            print(f"qelto: no frame succeeded: all {len(failed)} failed or are suspect "
                  f"(first: {failed[0].ref.label}: {failed[0].message})", file=sys.stderr)
        else:
            print(f"qelto: nothing was done: all {len(skipped)} frames were skipped ({skipped[0].message})",
                  file=sys.stderr)
        return 1
    if not quiet:
        print(f"{done} of {result.total} frames done" + (f", {len(skipped)} skipped" if skipped else "")
              + f", outputs in {result.out}")
    if failed:
        print(f"qelto: {len(failed)} frame(s) failed or suspect: " + ", ".join(f.ref.label for f in failed[:10])
              + (" ..." if len(failed) > 10 else ""), file=sys.stderr)
    return 0 if result.ok else 1


def _run(args: argparse.Namespace) -> int:
    if args.command == "demo":
        from qelto_tools import demo as demo_module

        demo_module.print_summary(demo_module.run(args.out))
        return 0
    settings = batch_module.Settings(out=args.out, jobs=args.jobs, scheduler=args.scheduler,
                                     connect_timeout=args.connect_timeout, progress=False if args.quiet else None,
                                     fail_fast=args.fail_fast, arrays=args.arrays, overwrite=args.overwrite)
    if args.command in ("segment", "track"):
        check_parameters(args.center, args.radius, args.inner_radius, args.weights, args.grey,
                         args.modality or "plain", args.dynamic_range)
        check_pixel_size(args.pixel_size)
        check_frame_rate(args.frame_rate)
        ring = dict(grey=args.grey, refine=args.refine, weights=args.weights, modality=args.modality,
                    dynamic_range=args.dynamic_range)
        tracking = dict(full_every=check_full_every(args.full_every)) if args.command == "track" else {}
        run = batch_module.segment if args.command == "segment" else batch_module.track
        result = run(args.files, center=args.center, radius=args.radius, inner_radius=args.inner_radius,
                     settings=settings, ring=ring, pixel_size=args.pixel_size, frame_rate=args.frame_rate,
                     **tracking)
        code = _summary(result, args.quiet)
        if args.command == "track" and not args.quiet:
            print("\n".join(Waveform.from_rings([frame.ring for frame in result.frames]).summary_lines()))
        return code
    elif args.command == "filter":
        result = batch_module.filter_frames(args.files, settings=settings)
    else:
        result = batch_module.contour(args.files, settings=settings)
    return _summary(result, args.quiet)


class Terminated(KeyboardInterrupt):
    """SIGTERM, taken like Ctrl+C: the batch ends as an interrupted one, with its files in place."""


def _terminate(*received: Any) -> NoReturn:
    raise Terminated()


def main(argv: Optional[List[str]] = None) -> int:
    args = parser().parse_args(argv)
    on_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _terminate) if on_main_thread else None
    try:
        return _main(args)
    finally:
        if on_main_thread:
            signal.signal(signal.SIGTERM, previous)


def _main(args: argparse.Namespace) -> int:
    parallel.SHOW_DASK_LOGS = args.debug

    def fail(code: int, message: str) -> int:
        if args.debug:
            traceback.print_exc()
        print(f"qelto: {message}", file=sys.stderr)
        return code

    try:
        return _run(args)
    except KeyboardInterrupt as stop:
        table = "" if args.command == "demo" else f"; {args.out / (args.command + '.csv')} holds every frame finished"
        if isinstance(stop, Terminated):
            return fail(143, "terminated" + table)
        return fail(130, "interrupted" + table)
    except ParameterError as error:
        return fail(2, f"{OPTIONS.get(error.name, error.name)} {error.rule}, got {error.value}")
    except (UsageError, ops.MissingOperation) as error:
        return fail(2, str(error))
    except ModuleNotFoundError as error:
        return fail(2, str(missing_extra(error.name or "")))
    except WriteError as error:
        return fail(1, f"{error.strerror}; the files written before it are complete")
    except FileNotFoundError as error:
        return fail(2, str(error) if not error.filename else f"{error.strerror}: {error.filename}")
    except Exception as error:  # anything else is a fault of ours: one line, and the way to see more
        return fail(1, f"internal error: {type(error).__name__}: {error} "
                       f"(run again with --debug for the traceback, and please report it)")
