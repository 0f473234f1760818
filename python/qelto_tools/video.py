"""Videos (MP4, AVI, MOV) through imageio's ffmpeg plugin, whose wheel brings an ffmpeg binary.

Frames come as RGB (the tools make them grey); their times are k / the video's frame rate.
"""
from __future__ import annotations

import contextlib
import math
from pathlib import Path
from typing import Any, Iterator, Optional, Tuple

import numpy as np

from qelto_tools.metadata import FrameInfo


@contextlib.contextmanager
def _plain_errors() -> Iterator[None]:
    """imageio appends ffmpeg's whole log to its errors; the part before it says why."""
    try:
        yield
    except (ModuleNotFoundError, KeyboardInterrupt):
        raise
    except Exception as error:
        raise ValueError(str(error).split("=== stderr ===")[0].strip() or type(error).__name__) from None


def open_file(path: Path) -> Any:
    import imageio.v2 as imageio

    with _plain_errors():
        return imageio.get_reader(path, format="FFMPEG")


def describe(path: Path) -> Tuple[Optional[int], FrameInfo]:
    """How many frames the video holds, counted by decoding it (containers' counts are often
    estimates), and their times from its frame rate."""
    reader = open_file(path)
    try:
        with _plain_errors():
            count = int(reader.count_frames())
            meta = reader.get_meta_data()
    finally:
        reader.close()
    if count < 1:
        raise ValueError("a video without frames")
    fps = float(meta.get("fps") or 0.0)
    times = tuple(k / fps for k in range(count)) if math.isfinite(fps) and fps > 0 else None
    width, height = meta.get("size", (0, 0))
    return count, FrameInfo(shape=(int(height), int(width)), frame_times=times)


def frame(reader: Any, page: int) -> np.ndarray:
    """Frame ``page``; frames read in order are decoded once each."""
    with _plain_errors():
        return np.asarray(reader.get_data(page))
