"""Curvature-flow smoothing, ring level-set segmentation, TV optical flow and contour masks for 2-D
grey-scale float64 images.

Every function takes its arguments by position only. An image is anything NumPy turns into a float64
array; it must have exactly two dimensions (rows, cols), or the call raises ``ValueError``. A value
NumPy cannot convert raises ``TypeError``. Float parameters are narrowed to single precision; int
parameters must be integers in the 32-bit range (a float such as ``3.0`` raises ``TypeError``).
A refused argument's ``TypeError`` names its position, its name and the type it got.
Where an explicit scheme diverges outside its stable range, the call emits a ``RuntimeWarning`` that
names the image size and the remedy.
Results are new C-contiguous float64 arrays of the image's shape; inputs are never modified. The grid
spacing is h = 1 / max(rows, cols): the longer image side measures 1. Exhausted memory raises
``MemoryError``. Every call releases the interpreter lock while it computes.
"""
from typing import Tuple

import numpy as np
import numpy.typing as npt

_Image = npt.ArrayLike
_Result = npt.NDArray[np.float64]

__version__: str

def filtr(image: _Image, /) -> _Result:
    """Smooths ``image`` by curvature flow: 60 explicit steps of du/dt = |grad u| div(grad u / |grad u|)
    with time step 1.5e-8 on the grid of spacing h, so one step's effect grows with the square of the
    longer side. Returns the smoothed image in the grey units of the input; smooth images stay within
    their input range up to a longer side of about 4500 pixels. Border rows and columns follow their
    inward neighbours; images with fewer than two rows or columns come back unchanged.
    Raises ``ValueError`` for an image that is not 2-D.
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

    Results are clean on images up to about 200 pixels on the longer side; beyond, pass a crop around
    the circle (the result depends on the image within about 32 pixels of the window, on its largest
    grey value and on its longer side).
    Raises ``ValueError`` for an image that is not 2-D, a ``radius`` that is not finite, a window that
    with one pixel around it does not lie inside the image, or negative rounded grey values.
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

    The solver works on ``target`` and ``moving`` multiplied by max(rows, cols); it stays finite only
    for small grey values (on a crop of a blurred picture about 0.36 at 96 pixels, less on larger or
    noisier images) and diverges beyond.
    Raises ``ValueError`` when the three images differ in shape (checked first) or are not 2-D, or
    when ``radius`` is not finite or the box does not lie inside the image.
    """

def vizualizace_krivky_vrstevnice(image: _Image, /) -> _Result:
    """The zero-level contour of a level-set function ``image``: 255.0 at every pixel outside the first
    row and the first column whose value has the opposite sign of the pixel above it or of the pixel to
    its left, 0.0 everywhere else (zeros and NaN mark nothing). Raises ``ValueError`` for an image that
    is not 2-D.
    """
