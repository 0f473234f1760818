"""The `qelto` command."""
from __future__ import annotations

import argparse
from pathlib import Path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="qelto", description="Image operations of the qelto module.")
    commands = parser.add_subparsers(dest="command", required=True)
    demo = commands.add_parser("demo", help="run the operations on a built-in sample and write pictures")
    demo.add_argument("--out", type=Path, default=Path("demo-out"), help="folder for the pictures")
    args = parser.parse_args(argv)

    if args.command == "demo":
        from qelto_tools import demo as demo_module

        demo_module.print_summary(demo_module.run(args.out))
    return 0
