"""Errors the command reports as one line, with its exit code."""
from __future__ import annotations

import sys


class UsageError(Exception):
    """A usage or environment error: a bad option, an unusable output folder, a missing extra, an
    unreachable scheduler. The message says what to do; the command exits with 2."""


def missing_extra(module: str) -> UsageError:
    """What to install for a missing module, by the extra that brings it."""
    if module.split(".")[0] == "pydicom" and sys.version_info < (3, 10):
        return UsageError("DICOM files need pydicom 3, which needs Python 3.10 or later")
    extra = "dask" if module.split(".")[0] in ("distributed", "dask") else "tools"
    return UsageError(f"the {module.split('.')[0]} package is missing; install it with: "
                      f"pip install 'qelto[{extra}]'")
