"""Tools on top of the qelto module: the `qelto` command and the same features as a Python API.

Batches over image files, folders, globs and TIFF stacks (each writes its outputs into a folder and
returns a ``Batch`` with one ``FrameResult`` per frame)::

    from qelto_tools import segment, track, filter_frames, contour

    result = track(["cells.tif"], center=(64, 80), radius=20, inner_radius=12, out="tracked", jobs=2)

Calls on one image, kept inside the range where the operations are stable::

    from qelto_tools import RingParams, segment_image, flow_image, filter_image, contour_mask
"""
from qelto_tools.batch import Batch, FrameResult, Settings, contour, filter_frames, segment, track
from qelto_tools.frames import FrameError, FrameRef, expand, load
from qelto_tools.ops import (Flow, MissingOperation, NonFiniteResult, RegionError, RingParams, contour_mask,
                             filter_image, flow_image, ring_measures, segment_image)

__all__ = [
    "Batch", "FrameResult", "Settings", "segment", "track", "filter_frames", "contour",
    "FrameError", "FrameRef", "expand", "load",
    "Flow", "MissingOperation", "NonFiniteResult", "RegionError", "RingParams",
    "segment_image", "flow_image", "filter_image", "contour_mask", "ring_measures",
]
