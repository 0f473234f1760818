"""File > Open Sample > qelto: the demo's ring moving over a still background, with a start circle."""
from __future__ import annotations

from typing import Any, List, Tuple

import numpy as np

from qelto_tools.demo import START_CENTER, START_RADIUS, sample_sequence

FRAMES = 10
STEP = (1.5, -1.0)   #: the ring's move per frame (rows, cols)


def moving_ring() -> List[Tuple[Any, dict, str]]:
    """The stack (first axis time) and a Shapes layer with the demo's start circle, 2-D so that it
    lies on every frame: Measure and Track work from whichever frame the viewer shows."""
    frames, _ = sample_sequence(FRAMES, STEP)
    (row, col), r = START_CENTER, START_RADIUS
    circle = np.array([[row - r, col - r], [row - r, col + r], [row + r, col + r], [row + r, col - r]], float)
    return [(np.stack(frames).astype(np.float32), {"name": "qelto moving ring"}, "image"),
            ([circle], {"name": "start circle", "shape_type": "ellipse", "edge_color": "yellow",
                        "face_color": "transparent", "edge_width": 0.5}, "shapes")]
