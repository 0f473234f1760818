"""How far a ring moved between two frames: the peak of the phase correlation of a square about it.

The whole square's texture (a B-mode frame's speckle, which moves with the tissue, or a plain
frame's edges) takes part, so a vessel that pulsates about its centre does not bias the move.
"""
from __future__ import annotations

from typing import Optional

import numpy as np

from qelto_tools.ring.geometry import Point, square

#: The square's half side, in ring radii, and the largest move believed, as a share of its half side.
SQUARE_RADII = 1.5
MAX_SHARE = 0.5
#: Cross-power kept below the whitening: frequencies where both frames hold little more than noise
#: would otherwise weigh as much as the texture's.
WHITENING_FLOOR = 1e-3


def frame_move(previous: np.ndarray, current: np.ndarray, center: Point, radius: float) -> Optional[Point]:
    """The move (rows, cols) that carries ``previous`` about ``center`` onto ``current``, to a
    fraction of a pixel, or None where the correlation shows no clear peak within reach."""
    half = max(int(np.ceil(SQUARE_RADII * radius)), 8)
    top, left = int(round(center[0])) - half, int(round(center[1])) - half
    side = 2 * half
    taper = np.hanning(side)
    window = taper[:, None] * taper[None, :]

    def spectrum(frame: np.ndarray) -> np.ndarray:
        patch = square(frame, top, left, side).astype(float)
        return np.fft.rfft2((patch - patch.mean()) * window)

    cross = spectrum(current) * np.conj(spectrum(previous))
    magnitude = np.abs(cross)
    cross /= np.maximum(magnitude, WHITENING_FLOOR * float(magnitude.max()) + 1e-300)
    surface = np.fft.irfft2(cross, (side, side))
    peak = np.unravel_index(int(np.argmax(surface)), surface.shape)
    shift = []
    middle = float(surface[peak])
    for axis, at in enumerate(peak):
        # A parabola through the peak and its two neighbours along the axis.
        before, after = (float(surface[tuple((at + step) % side if k == axis else peak[k] for k in range(2))])
                         for step in (-1, 1))
        bend = before - 2.0 * middle + after
        offset = 0.5 * (before - after) / bend if bend < 0 else 0.0
        signed = at if at <= side // 2 else at - side
        shift.append(float(signed + np.clip(offset, -0.5, 0.5)))
    if max(abs(shift[0]), abs(shift[1])) > MAX_SHARE * half:
        return None
    # A clear peak stands well above the surface's spread.
    if not surface[peak] > 5.0 * float(surface.std()):
        return None
    return shift[0], shift[1]
