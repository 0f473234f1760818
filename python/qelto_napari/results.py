"""The rings found, as napari layer data in the image's pixels (the layers take the image's scale
and translation), as table rows, and as a CSV file."""
from __future__ import annotations

import csv
import io
import os
from pathlib import Path
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np

from qelto_napari.work import Step
from qelto_tools.outputs import replacing

#: Label values, as measure_ring has them.
WALL, LUMEN = 1, 2
WALL_COLOUR, LUMEN_COLOUR = "#ff00ff", "#00c8ff"
OUTER_COLOUR, INNER_COLOUR = "#ffd700", "#00ff7f"
CENTRE_COLOUR = "#ff4500"

#: The table's columns; lengths in the image's pixels, areas in square pixels.
COLUMNS = ["frame", "shape", "status", "center_row", "center_col", "outer_radius", "inner_radius",
           "thickness", "lumen_center_row", "lumen_center_col", "thickness_min", "thickness_max",
           "center_row_se", "center_col_se", "outer_radius_se", "inner_radius_se", "thickness_se",
           "ring_area", "lumen_area", "perimeter", "modality", "dynamic_range_db", "reason"]

LayerData = Tuple[Any, Dict[str, Any], str]


def complete_frames(steps: Sequence[Step], shapes: int) -> List[Step]:
    """The steps of the frames that have a result for every one of ``shapes`` shapes: what a
    cancelled run keeps."""
    count: Dict[int, int] = {}
    for step in steps:
        count[step.frame] = count.get(step.frame, 0) + 1
    return [step for step in steps if count[step.frame] == shapes]


def table_rows(steps: Sequence[Step]) -> List[Dict[str, Any]]:
    rows = []
    for step in steps:
        r = step.result
        center = r.center if r.center is not None else (None, None)
        lumen = r.lumen_center if r.lumen_center is not None else (None, None)
        center_se = r.center_se if r.center_se is not None else (None, None)
        rows.append({"frame": step.frame, "shape": step.shape, "status": r.status,
                     "center_row": center[0], "center_col": center[1],
                     "outer_radius": r.outer_radius, "inner_radius": r.inner_radius, "thickness": r.thickness,
                     "lumen_center_row": lumen[0], "lumen_center_col": lumen[1],
                     "thickness_min": r.thickness_min, "thickness_max": r.thickness_max,
                     "center_row_se": center_se[0], "center_col_se": center_se[1],
                     "outer_radius_se": r.outer_radius_se, "inner_radius_se": r.inner_radius_se,
                     "thickness_se": r.thickness_se,
                     "ring_area": r.ring_area, "lumen_area": r.lumen_area, "perimeter": r.perimeter,
                     # Like the figures, only for a ring found: an error result knows no modality.
                     "modality": r.modality if r.center is not None else None,
                     "dynamic_range_db": r.dynamic_range, "reason": r.reason})
    return rows


def _at(frame: int, points: np.ndarray, stack: bool) -> np.ndarray:
    """(row, col) points with the frame prepended for a stack."""
    return np.column_stack([np.full(len(points), float(frame)), points]) if stack else points


def result_layers(steps: Sequence[Step], frame_shape: Tuple[int, int], frames: int, stack: bool,
                  tracked: bool, name: str, placement: Dict[str, Any]) -> List[LayerData]:
    """Labels (wall 1, lumen 2, per frame for a stack), the contours as polygons, the centres as
    points and, for a track, the centres as tracks. ``placement``: the image's scale and translate.
    Results without a ring (status "error") add nothing; no ring at all gives no layer."""
    found = [step for step in steps if step.result.labels is not None and step.result.outer_contour is not None]
    if not found:
        return []
    labels = np.zeros((frames, *frame_shape) if stack else frame_shape, np.uint8)
    polygons, edges, kinds, centres, tracks = [], [], [], [], []
    for step in found:
        r = step.result
        assert r.labels is not None and r.center is not None
        plane = labels[step.frame] if stack else labels
        plane[r.labels > 0] = r.labels[r.labels > 0]
        for kind, line, colour in (("outer", r.outer_contour, OUTER_COLOUR), ("inner", r.inner_contour, INNER_COLOUR)):
            if line is not None:
                # napari closes polygons itself.
                polygons.append(_at(step.frame, np.asarray(line)[:-1], stack))
                edges.append(colour)
                kinds.append(kind)
        centres.append(_at(step.frame, np.array([r.center]), stack)[0])
        tracks.append([step.shape, step.frame, *r.center])
    features = {"frame": [s.frame for s in found], "shape": [s.shape for s in found],
                "status": [s.result.status for s in found]}
    layers: List[LayerData] = [
        (labels, {**placement, "name": f"{name} rings",
                  "colormap": {0: "transparent", WALL: WALL_COLOUR, LUMEN: LUMEN_COLOUR, None: "transparent"}},
         "labels"),
        (polygons, {**placement, "name": f"{name} contours", "shape_type": "polygon", "edge_color": edges,
                    "face_color": "transparent", "edge_width": 0.5, "features": {"contour": kinds}}, "shapes"),
        (np.array(centres), {**placement, "name": f"{name} centres", "face_color": CENTRE_COLOUR,
                             "size": 3, "features": features}, "points"),
    ]
    if tracked:
        layers.append((np.array(tracks, float), {**placement, "name": f"{name} track", "tail_length": frames},
                       "tracks"))
    return layers


def save_csv(rows: Sequence[Dict[str, Any]], path: os.PathLike) -> Path:
    """Writes the table to ``path`` under a temporary name in the same folder, renamed into place,
    so that a failed write leaves no half-written file. ``WriteError`` (an ``OSError``) naming the
    file and the cause when it cannot be written."""
    path = Path(path)
    with replacing(path) as binary, io.TextIOWrapper(binary, newline="", encoding="utf-8") as out:
        writer = csv.DictWriter(out, fieldnames=COLUMNS)
        writer.writeheader()
        writer.writerows({key: ("" if value is None else value) for key, value in row.items()} for row in rows)
    return path
