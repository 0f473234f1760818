"""The crop's grey values as ``level_set`` takes them: the noise flattened, and the edge weights
at which its contours stop on the ring's own edges."""
from __future__ import annotations

from typing import Tuple

import numpy as np

from qelto_tools.ring.geometry import on_rays
from qelto_tools.ring.placement import RAYS

#: The edge indicator on the ring's weaker edge while the outer contour runs, and on the lumen's
#: edge while the inner one runs. Both are tiny: the contours start a pixel or two from their edges,
#: and the level lines inside the wall must stay where they are while the outer contour settles, or
#: the inner contour starts deep inside the lumen and vanishes (measured on the benchmark's phantoms:
#: 0.05 lost the lumen on a quarter of the frames).
OUTER_STOP = 5e-5
INNER_STOP = 2e-4

#: Total-variation denoising of the crop given to ``level_set`` (weight on grey values scaled to
#: 0..1): it flattens the noise, so the edge indicator is 1 off the edges, and keeps the edges sharp.
DENOISE_WEIGHT = 0.1


def denoised(part: np.ndarray) -> np.ndarray:
    """The crop with its noise flattened, relative to its grey range (0..200 unless grey="none")."""
    from skimage.restoration import denoise_tv_chambolle

    span = float(part.max() - part.min())
    if not span > 0:
        return part
    return denoise_tv_chambolle(part / span, weight=DENOISE_WEIGHT) * span


def _equalised(part: np.ndarray) -> np.ndarray:
    """Grey values as ``level_set`` equalises them: rounded, then ceil(cdf * largest value)."""
    values = np.floor(part + 0.5).astype(np.int64)
    top = int(values.max())
    cdf = np.cumsum(np.bincount(values.ravel(), minlength=top + 1)) / values.size
    return np.ceil(cdf[values] * top)


def _edge_measure(image: np.ndarray) -> np.ndarray:
    """The quarter-sum of the four face terms of ``level_set``'s edge indicator (interior pixels;
    differences in units of the crop's spacing): edge = 1 / (1 + weight * this)."""
    h = 1.0 / max(image.shape)
    c, n, s, w, e = image[1:-1, 1:-1], image[:-2, 1:-1], image[2:, 1:-1], image[1:-1, :-2], image[1:-1, 2:]
    nw, ne, sw, se = image[:-2, :-2], image[:-2, 2:], image[2:, :-2], image[2:, 2:]
    faces = (((e - c) / h) ** 2 + ((s + se - n - ne) / h) ** 2 + ((c - n) / h) ** 2 + ((e + ne - w - nw) / h) ** 2
             + ((s - c) / h) ** 2 + ((e + se - w - sw) / h) ** 2 + ((c - w) / h) ** 2 + ((s + sw - n - nw) / h) ** 2)
    measure = np.zeros_like(image)
    measure[1:-1, 1:-1] = 0.25 * faces
    return measure


def edge_weights(part: np.ndarray, radii: Tuple[float, float]) -> Tuple[float, float]:
    """Weights at which the edge indicator falls to OUTER_STOP on the ring's weaker edge and to
    INNER_STOP on the lumen's edge. Edge strength: the largest edge measure within a pixel and a half
    of each radius, per direction, median over directions. Held this hard, the level lines inside
    the wall barely move while the outer contour settles, so the inner contour starts where it was
    placed."""
    measure = _edge_measure(_equalised(part))
    half = (part.shape[0] - 1) / 2.0
    angles = np.linspace(0.0, 2 * np.pi, RAYS, endpoint=False)
    strengths = [float(np.median(on_rays(measure, (half, half), angles, radius + np.arange(-1.5, 1.51, 0.5))
                                 .max(axis=1))) for radius in radii]
    weakest = min(strengths)
    if not weakest > 0:
        return 0.0, 0.0
    return (1.0 / OUTER_STOP - 1.0) / weakest, (1.0 / INNER_STOP - 1.0) / strengths[1]
