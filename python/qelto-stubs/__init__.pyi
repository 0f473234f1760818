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

A call splits its rows among threads: at most :func:`get_num_threads` of them, fewer while other
calls run at the same time (they share the process's CPUs fairly) or when the image is too small to
feed them. The result is the same to the bit for any number of threads.
"""
from typing import Tuple

import numpy as np
import numpy.typing as npt

_Image = npt.ArrayLike
_Result = npt.NDArray[np.float64]

__version__: str

def filtr(image: _Image, /) -> _Result:
    """Smooths ``image`` by curvature flow.

    Runs 60 explicit steps of ``du/dt = |grad u| div(grad u / |grad u|)`` with time step 1.5e-8 on
    the grid of spacing h, so one step's effect grows with the square of the longer side: every
    level line moves along its normal with a speed equal to its curvature.

    Parameters
    ----------
    image : array_like
        A 2-D grey-scale image (rows, cols), anything NumPy turns into float64.

    Returns
    -------
    numpy.ndarray
        The smoothed image, float64 of the image's shape, in the grey units of the input.

    Raises
    ------
    ValueError
        For an image that is not 2-D.

    Warns
    -----
    RuntimeWarning
        When the flow diverges on finite input; the warning names the image size and the remedy.

    Notes
    -----
    Smooth images stay within their input range up to a longer side of about 4500 pixels. Border
    rows and columns follow their inward neighbours; images with fewer than two rows or columns come
    back unchanged.

    Examples
    --------
    >>> import numpy as np
    >>> import qelto
    >>> image = np.zeros((32, 32))
    >>> image[8:24, 8:24] = 100.0
    >>> smooth = qelto.filtr(image)
    >>> smooth.shape, smooth.dtype
    ((32, 32), dtype('float64'))
    >>> bool(smooth.min() >= 0.0 and smooth.max() <= 100.0)
    True
    >>> bool(smooth[8, 8] < 100.0)  # the square's corner is rounded off
    True
    """

def level_set(image: _Image, radius: float, inner_radius: float, center_row: int, center_col: int,
              outer_edge_weight: float, inner_edge_weight: float, /) -> _Result:
    """Segments a ring around the circle of ``radius`` pixels centred on (``center_row``, ``center_col``).

    An outer contour starts on that circle and moves for 6000 steps of an edge-weighted curvature
    flow (weight ``outer_edge_weight`` on the squared image gradient); an inner contour starts
    ``radius - inner_radius`` pixels inside the outer result and moves for 1200 steps with
    ``inner_edge_weight``. The grey values are rounded to integers and must be non-negative; the
    window is histogram-equalised first.

    Parameters
    ----------
    image : array_like
        A 2-D grey-scale image (rows, cols) with non-negative grey values.
    radius : float
        Radius of the start circle, pixels.
    inner_radius : float
        Radius of the lumen, pixels: the inner contour starts ``radius - inner_radius`` pixels inside
        the outer one.
    center_row, center_col : int
        Centre of the start circle, pixels, row first; integers in the 32-bit range.
    outer_edge_weight, inner_edge_weight : float
        Weights of the squared image gradient in each contour's edge indicator.

    Returns
    -------
    numpy.ndarray
        A level-set function in units of h (a signed distance of ``d`` pixels is ``d * h``), float64
        of the image's shape: negative on the ring (inside the outer contour, outside the inner one),
        positive elsewhere in the square window of rows ``center_row - radius - 15`` ..
        ``center_row + radius + 15`` (likewise for columns), exactly 0.0 outside the window, and
        clamped to [-10 h, 10 h].

    Raises
    ------
    ValueError
        For an image that is not 2-D, a ``radius`` that is not finite, a window that with one pixel
        around it does not lie inside the image, or negative rounded grey values.
    TypeError
        For a centre that is not an integer (pass ``int(round(row))``).

    Warns
    -----
    RuntimeWarning
        When the evolution diverges on finite input; the warning names the image size and the remedy.

    Notes
    -----
    Results are clean on images up to about 200 pixels on the longer side; beyond, pass a crop around
    the circle (the result depends on the image within about 32 pixels of the window, on its largest
    grey value and on its longer side).

    Examples
    --------
    A bright ring of radii 3 and 7.5 pixels on a 56 x 56 image, h = 1 / 56:

    >>> import numpy as np
    >>> import qelto
    >>> i, j = np.mgrid[:56, :56]
    >>> r = np.hypot(i - 28, j - 28)
    >>> image = np.where((r > 3) & (r < 7.5), 150.0, 20.0)
    >>> phi = qelto.level_set(image, 8.0, 4.0, 28, 28, 0.5, 0.5)
    >>> bool(phi[28, 33] < 0), bool(phi[28, 28] > 0)  # on the wall, in the lumen
    (True, True)
    >>> float(phi[0, 0])  # outside the window
    0.0
    >>> bool(abs(phi).max() <= 10 / 56)
    True
    """

def optf(target: _Image, moving: _Image, original: _Image, radius: float, center_row: int,
         center_col: int, /) -> Tuple[_Result, _Result, _Result]:
    """Registers ``moving`` onto ``target`` by total-variation optical flow and warps ``original``.

    The flow is estimated inside the square box of half side ``radius + 15`` pixels around row
    ``center_row``, column ``center_col``; ``original`` is warped backwards along the displacement
    with nearest-pixel sampling.

    Parameters
    ----------
    target, moving : array_like
        The two 2-D images to register, of the same shape.
    original : array_like
        The 2-D image to warp, of the same shape; it is rounded to integers.
    radius : float
        Sets the box: half side ``radius + 15`` pixels.
    center_row, center_col : int
        Centre of the box, pixels, row first; integers in the 32-bit range.

    Returns
    -------
    warped : numpy.ndarray
        ``original`` rounded to integers and warped (pixel (i, j) takes the original at row
        i - V/h, column j - U/h; 0 where that falls outside the image), so its values are integral.
    U : numpy.ndarray
        The displacement along the columns, in units of h (divide by h for pixels), zero outside the
        box.
    V : numpy.ndarray
        The displacement along the rows, the same way.

    Raises
    ------
    ValueError
        When the three images differ in shape (checked first) or are not 2-D, or when ``radius`` is
        not finite or the box does not lie inside the image.

    Warns
    -----
    RuntimeWarning
        When the solver diverges on finite input; the warning names the image size and the remedy.

    Notes
    -----
    The solver works on ``target`` and ``moving`` multiplied by max(rows, cols); it stays finite only
    for small grey values (on a crop of a blurred picture about 0.36 at 96 pixels, less on larger or
    noisier images) and diverges beyond.

    Examples
    --------
    A smooth pattern in 0..1 and the same pattern moved one pixel to the right:

    >>> import numpy as np
    >>> import qelto
    >>> i, j = np.mgrid[:56, :56]
    >>> target = 0.5 + 0.5 * np.sin(j / 6.0) * np.cos(i / 8.0)
    >>> moving = np.roll(target, 1, axis=1)
    >>> warped, U, V = qelto.optf(target, moving, 100 * target, 5.0, 28, 28)
    >>> round(float(U[28, 28]) * 56, 1), round(float(V[28, 28]) * 56, 1)  # pixels
    (-0.9, -0.0)
    >>> float(U[0, 0])  # outside the box
    0.0
    >>> bool(np.all(warped == np.round(warped)))
    True
    """

def vizualizace_krivky_vrstevnice(image: _Image, /) -> _Result:
    """The zero-level contour of a level-set function ``image``.

    Parameters
    ----------
    image : array_like
        A 2-D level-set function, such as the one :func:`level_set` returns.

    Returns
    -------
    numpy.ndarray
        255.0 at every pixel outside the first row and the first column whose value has the opposite
        sign of the pixel above it or of the pixel to its left, 0.0 everywhere else (zeros and NaN
        mark nothing); float64 of the image's shape.

    Raises
    ------
    ValueError
        For an image that is not 2-D.

    Examples
    --------
    >>> import numpy as np
    >>> import qelto
    >>> i, j = np.mgrid[:8, :8]
    >>> phi = np.hypot(i - 4, j - 4) - 2.5  # negative inside a circle of radius 2.5
    >>> print((qelto.vizualizace_krivky_vrstevnice(phi) / 255).astype(int))
    [[0 0 0 0 0 0 0 0]
     [0 0 0 0 0 0 0 0]
     [0 0 0 1 1 1 1 0]
     [0 0 1 0 0 0 1 1]
     [0 0 1 0 0 0 0 1]
     [0 0 1 0 0 0 0 1]
     [0 0 1 1 0 0 1 0]
     [0 0 0 1 1 1 0 0]]
    """


def set_num_threads(n: int, /) -> None:
    """Sets the most threads one call may use.

    The setting holds for every thread of the process and takes precedence over the environment.
    Without it, the cap is ``QELTO_NUM_THREADS``, else the first value of ``OMP_NUM_THREADS``, else
    the CPUs the process may run on (its affinity mask); the environment is read at each call. A cap
    of 1 starts no thread at all. ``threadpoolctl.threadpool_limits`` sets it too, once
    ``qelto_tools`` is imported. Within the cap, a call takes only the CPUs that other programs
    leave free and that no other qelto call on the machine holds, so no cap is needed for a
    process pool or a busy machine.

    Parameters
    ----------
    n : int
        The cap, at least 1. A cap above the CPUs the process may run on uses them all.

    Returns
    -------
    None

    Raises
    ------
    ValueError
        For ``n`` below 1.

    Examples
    --------
    >>> import qelto
    >>> before = qelto.get_num_threads()
    >>> qelto.set_num_threads(1)
    >>> qelto.get_num_threads()
    1
    >>> qelto.set_num_threads(before)
    """

def get_num_threads() -> int:
    """Returns the most threads one call may use now.

    That is the cap (see :func:`set_num_threads`), but no more than the CPUs the process may run on.

    Returns
    -------
    int
        At least 1.

    Raises
    ------
    ValueError
        When the cap comes from a ``QELTO_NUM_THREADS`` that is not a whole number of at least 1.

    Examples
    --------
    >>> import qelto
    >>> qelto.get_num_threads() >= 1
    True
    """
