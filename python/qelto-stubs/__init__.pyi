"""Curvature-flow smoothing, ring level-set segmentation, TV optical flow and contour masks for 2-D
grey-scale float64 images.

Every function takes its arguments by position only. An image is anything NumPy turns into a float64
array; it must have exactly two dimensions (rows, cols), or the call raises ``ValueError``. A value
NumPy cannot convert raises ``TypeError``. Float parameters are narrowed to single precision; int
parameters must be integers in the 32-bit range (a float such as ``3.0`` raises ``TypeError``).
Results are new C-contiguous float64 arrays of the image's shape; inputs are never modified. The grid
spacing is h = 1 / max(rows, cols): the longer image side measures 1. Exhausted memory raises
``MemoryError``. Every call releases the interpreter lock while it computes.
"""
from typing import Tuple

import numpy as np
import numpy.typing as npt

_Image = npt.ArrayLike
_Result = npt.NDArray[np.float64]

def filtr(image: _Image, /) -> _Result:
    """Smooths ``image`` by curvature flow: 60 explicit steps of du/dt = |grad u| div(grad u / |grad u|)
    with time step 1.5e-8 on the grid of spacing h, so one step's effect grows with the square of the
    longer side. Returns the smoothed image, in the grey units of the input (values stay within the
    input's range up to the scheme's overshoot). Raises ``ValueError`` for an image that is not 2-D.
    """

def level_set(image: _Image, radius: float, inner_radius: float, center_row: int, center_col: int,
              outer_edge_weight: float, inner_edge_weight: float, /) -> _Result:
    """Segments a ring around the circle of ``radius`` pixels centred on row ``center_row``, column
    ``center_col`` (pixels). An outer contour starts on that circle and moves for 6000 steps of an
    edge-weighted curvature flow (weight ``outer_edge_weight`` on the squared image gradient); an
    inner contour starts ``radius - inner_radius`` pixels inside the outer result and moves for 1200
    steps with ``inner_edge_weight``. The grey values are rounded to integers and must be
    non-negative; the window is histogram-equalised first.

    Returns a level-set function in units of h (a signed distance of ``d`` pixels is ``d * h``):
    negative on the ring (inside the outer contour, outside the inner one), positive elsewhere in the
    square window of rows ``center_row - radius - 15`` .. ``center_row + radius + 15`` (likewise for
    columns), exactly 0.0 outside the window, and clamped to [-10 h, 10 h].

    The window and one pixel around it must lie inside the image, which must be at least 3 x 3.
    Results are clean on images up to about 200 pixels on the longer side.
    Raises ``ValueError`` for an image that is not 2-D or a window that does not fit.
    """

def optf(target: _Image, moving: _Image, original: _Image, radius: float, center_row: int,
         center_col: int, /) -> Tuple[_Result, _Result, _Result]:
    """Registers ``moving`` onto ``target`` with a total-variation optical flow inside the square box of
    half side ``radius + 15`` pixels around row ``center_row``, column ``center_col``, and warps
    ``original`` backwards along the displacement with nearest-pixel sampling.

    Returns ``(warped, U, V)``: ``warped`` is ``original`` rounded to integers and warped (pixel (i, j)
    takes the original at row i - V/h, column j - U/h; 0 where that falls outside the image), so its
    values are integral; ``U`` is the displacement along the columns and ``V`` along the rows, in units
    of h (divide by h for pixels), zero outside the box.

    The box must lie inside the image. The solver works on ``target`` and ``moving`` multiplied by
    max(rows, cols); it stays finite only for small grey values (about 0.2 at most on a 96-pixel image,
    the bound falling as 1 / side**2), and returns NaN beyond.
    Raises ``ValueError`` when the three images differ in shape or are not 2-D.
    """

def vizualizace_krivky_vrstevnice(image: _Image, /) -> _Result:
    """The zero-level contour of a level-set function ``image``: 255.0 at every pixel outside the first
    row and the first column whose value has the opposite sign of the pixel above it or of the pixel to
    its left, 0.0 everywhere else (zeros and NaN mark nothing). Raises ``ValueError`` for an image that
    is not 2-D.
    """
