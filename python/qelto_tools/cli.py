"""The `qelto` command.

Exit codes: 0 when every frame succeeded, 1 when some frame failed or its ring is suspect, 2 for a
usage error or when the installed qelto module lacks an operation the command needs.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import List, Optional

from qelto_tools import batch as batch_module
from qelto_tools import ops
from qelto_tools.grey import GreyMap, GreySetting
from qelto_tools.outputs import ArrayOutput


def _jobs(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("expected a positive number of threads")
    return value


def _batch_options(parser: argparse.ArgumentParser, arrays_help: str) -> None:
    parser.add_argument("files", nargs="+", metavar="FILES",
                        help="image files, folders, globs or multi-page TIFF stacks, in frame order")
    parser.add_argument("--out", type=Path, default=Path("qelto-out"), help="output folder (default: qelto-out)")
    parser.add_argument("--arrays", choices=ArrayOutput.FORMATS, default="npy",
                        help=f"{arrays_help}: one .npy file per frame, one TIFF stack, or none (default: npy)")
    run = parser.add_argument_group("running")
    run.add_argument("--jobs", type=_jobs, metavar="N", help="threads (default: all cores; 1 runs inline)")
    run.add_argument("--scheduler", metavar="ADDRESS|local:N",
                     help="run on the Dask distributed scheduler at ADDRESS, or on a local cluster of N processes")
    run.add_argument("--quiet", action="store_true", help="no progress bar and no summary")
    run.add_argument("--fail-fast", action="store_true", help="stop at the first frame that fails")


def _grey(text: str) -> GreySetting:
    try:
        return GreyMap.parse(text).setting
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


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
                      help="fixed edge weights of the outer and the inner contour "
                           "(default: set per crop, so that the contours stop on the ring's edges)")


def parser() -> argparse.ArgumentParser:
    main_parser = argparse.ArgumentParser(prog="qelto", description="Image operations of the qelto module.")
    commands = main_parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    demo = commands.add_parser("demo", help="run the operations on a built-in sample and write pictures")
    demo.add_argument("--out", type=Path, default=Path("demo-out"), help="folder for the pictures (default: demo-out)")

    segment = commands.add_parser("segment", help="segment a ring around a circle on every frame (level_set)")
    _batch_options(segment, "level sets")
    _ring_options(segment)

    track = commands.add_parser("track", help="follow a ring through a sequence and segment it on every frame")
    _batch_options(track, "level sets")
    _ring_options(track)

    filt = commands.add_parser("filter", help="smooth every frame by curvature flow (filtr)")
    _batch_options(filt, "smoothed images")

    contour = commands.add_parser("contour", help="zero-contour mask of every frame, a level-set function")
    _batch_options(contour, "masks")
    return main_parser


def _summary(result: batch_module.Batch, quiet: bool) -> int:
    failed = result.failed
    if not quiet:
        good = len(result.frames) - len(failed)
        print(f"{good} of {len(result.frames)} frames done, outputs in {result.out}")
    if failed:
        print(f"qelto: {len(failed)} frame(s) failed or suspect: " + ", ".join(f.ref.label for f in failed[:10])
              + (" ..." if len(failed) > 10 else ""), file=sys.stderr)
    return 0 if result.ok else 1


def main(argv: Optional[List[str]] = None) -> int:
    args = parser().parse_args(argv)
    try:
        if args.command == "demo":
            from qelto_tools import demo as demo_module

            demo_module.print_summary(demo_module.run(args.out))
            return 0
        settings = batch_module.Settings(out=args.out, jobs=args.jobs, scheduler=args.scheduler,
                                         progress=False if args.quiet else None, fail_fast=args.fail_fast,
                                         arrays=args.arrays)
        if args.command in ("segment", "track"):
            ring = dict(grey=args.grey, refine=args.refine, weights=None if args.weights is None else tuple(args.weights))
            run = batch_module.segment if args.command == "segment" else batch_module.track
            result = run(args.files, center=args.center, radius=args.radius, inner_radius=args.inner_radius,
                         settings=settings, ring=ring)
        elif args.command == "filter":
            result = batch_module.filter_frames(args.files, settings=settings)
        else:
            result = batch_module.contour(args.files, settings=settings)
    except ops.MissingOperation as error:
        print(f"qelto: {error}", file=sys.stderr)
        return 2
    except FileNotFoundError as error:
        print(f"qelto: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("qelto: interrupted", file=sys.stderr)
        return 130
    return _summary(result, args.quiet)
