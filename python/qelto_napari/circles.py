"""Start circles from the ellipses of a Shapes layer, in the pixel coordinates of an Image layer.

The two layers may have their own scale and translation, so every vertex goes through world
coordinates: shape data -> world -> image data.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, List, Sequence, Tuple

import numpy as np

#: Napari draws a circle as an ellipse; both are accepted.
ROUND_SHAPES = ("ellipse",)


class InputError(ValueError):
    """Input the widget refuses, with a message for the user."""


@dataclass(frozen=True)
class StartCircle:
    shape: int                     #: the shape's index in its layer
    center: Tuple[float, float]    #: (row, col) in the image's pixels
    radius: float                  #: mean of the half axes, pixels


def image_frames(image: Any) -> Tuple[Any, int]:
    """The image's data as frames (first axis time, or one frame) and the frame count.
    ``InputError`` for data that is neither a 2-D image nor a stack of them."""
    data = image.data[0] if image.multiscale else image.data
    if image.ndim == 2:
        return data[None], 1
    if image.ndim == 3:
        return data, int(data.shape[0])
    raise InputError(f"'{image.name}' has {image.ndim} dimensions: the Ring widget takes a 2-D image "
                     f"or a stack whose first axis is time")


def current_frame(image: Any, world_point: Sequence[float]) -> int:
    """The image's frame at the viewer's current position (0 for a 2-D image)."""
    if image.ndim == 2:
        return 0
    frames = image_frames(image)[1]
    return int(np.clip(np.round(image.world_to_data(world_point)[0]), 0, frames - 1))


def start_circles(image: Any, shapes: Any, frame: int, world_point: Sequence[float]) -> List[StartCircle]:
    """The circles of ``shapes`` on ``frame`` of ``image``, in image pixels. Shapes of a stack lie on
    the frame of their first coordinate; 2-D shapes lie on every frame. ``InputError`` when there
    is none, for a shape that is not an ellipse, and for a circle that does not lie in the image."""
    rows, cols = np.shape(image_frames(image)[0])[1:3]
    circles, elsewhere = [], set()
    # The world position of the image's non-spatial axes, for shapes that have none.
    leading = list(np.asarray(world_point)[len(world_point) - image.ndim:][:-2])
    for index, (vertices, kind) in enumerate(zip(shapes.data, shapes.shape_type)):
        points = []
        for vertex in vertices:
            world = list(shapes.data_to_world(vertex))
            if len(world) < image.ndim:
                world = leading[:image.ndim - len(world)] + world
            points.append(image.world_to_data(world))
        corners = np.array(points)
        if image.ndim == 3 and shapes.ndim >= 3 and int(np.round(corners[0, 0])) != frame:
            elsewhere.add(int(np.round(corners[0, 0])))
            continue
        if kind not in ROUND_SHAPES:
            raise InputError(f"shape {index} on this frame is a {kind}: draw ellipses or circles on the ring")
        corners = corners[:, -2:]
        center = corners.mean(axis=0)
        # The corners of the ellipse's bounding box, in order: the sides are its two axes.
        radius = float(np.mean([np.linalg.norm(corners[1] - corners[0]), np.linalg.norm(corners[2] - corners[1])]) / 2)
        if not (0 <= center[0] <= rows - 1 and 0 <= center[1] <= cols - 1):
            raise InputError(f"shape {index}'s centre ({center[0]:.1f}, {center[1]:.1f}) lies outside the "
                             f"{rows} x {cols} image '{image.name}'")
        if radius < 3:
            raise InputError(f"shape {index} has a radius of {radius:.1f} pixels of '{image.name}': "
                             f"draw it at least 3 pixels wide")
        circles.append(StartCircle(index, (float(center[0]), float(center[1])), radius))
    if not circles:
        where = f"frame {frame} of " if image.ndim == 3 else ""
        hint = f" (it has shapes on frame(s) {', '.join(map(str, sorted(elsewhere)))})" if elsewhere else ""
        raise InputError(f"no shape on {where}'{image.name}': draw an ellipse or a circle on the ring in "
                         f"'{shapes.name}'{hint}")
    return circles
