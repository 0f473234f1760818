"""Tools on top of the qelto module: the `qelto` command and the same features as a Python API.

Rings in memory, no files (``measure_ring`` on one frame, ``track_ring`` through a sequence; both
return ``RingResult`` objects with the figures, the contours, the labels and the level set)::

    from qelto_tools import measure_ring, track_ring

    ring = measure_ring(image, center=(64, 80), radius=20)
    print(ring.status, ring.center, ring.outer_radius, ring.thickness)

Batches over image files, folders, globs, TIFF stacks, DICOM files and videos (each writes its outputs into a folder and
returns a ``Batch`` with one ``FrameResult`` per frame)::

    from qelto_tools import segment, track, filter_frames, contour

    result = track(["cells.tif"], center=(64, 80), radius=20, out="tracked", jobs=2)

Single calls of the operations, kept inside the range where they are stable::

    from qelto_tools import RingParams, segment_image, flow_image, filter_image, contour_mask
"""
from qelto_tools.batch import Batch, FrameResult, Settings, contour, filter_frames, segment, track
from qelto_tools.frames import FrameError, FrameInfo, FrameRef, UltrasoundRegion, expand, load
from qelto_tools.grey import GreyMap, as_grey
from qelto_tools.ops import (Flow, MissingOperation, NonFiniteResult, RegionError, RingParams, contour_mask,
                             filter_image, flow_image, segment_image)
from qelto_tools.errors import UsageError
from qelto_tools.outputs import WriteError
from qelto_tools.ring import ParameterError, RingResult, check_parameters, follow_ring, measure_ring
from qelto_tools.tracking import RingTracker, TrackedRings, track_ring
from qelto_tools.waveform import Waveform
from qelto_tools.threads import register_controller as _register_controller

_register_controller()

__all__ = [
    "measure_ring", "track_ring", "follow_ring", "RingResult", "RingTracker", "TrackedRings", "GreyMap", "as_grey",
    "ParameterError", "check_parameters", "UsageError", "WriteError",
    "Batch", "FrameResult", "Settings", "segment", "track", "filter_frames", "contour",
    "FrameError", "FrameRef", "FrameInfo", "UltrasoundRegion", "expand", "load", "Waveform",
    "Flow", "MissingOperation", "NonFiniteResult", "RegionError", "RingParams",
    "segment_image", "flow_image", "filter_image", "contour_mask",
]
