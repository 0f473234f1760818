"""The four operations on one image each, kept inside the range where they are stable.

``level_set`` is clean on images up to about 200 pixels on the longer side and depends on the image
only within about 32 pixels of its window (and on the image's largest grey value and longer side).
``optf`` stays finite only when its two images have a small intensity range, a bound that falls as
1 / side**2. So by default each call gets a crop around the circle (the window plus 32 pixels where
they fit) and the flow gets its images scaled into that range; the results are pasted back into
full-frame coordinates. Every function here raises ``NonFiniteResult`` when a result comes back
non-finite, ``RegionError`` when the circle does not fit the image, and ``MissingOperation`` when the
installed module lacks the operation.
"""
from __future__ import annotations

import functools
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Tuple, Union

import numpy as np

#: Fixed margin in pixels between the circle and the edge of the window (and the flow box).
WINDOW_MARGIN = 15
#: Pixels of image kept around the window when cropping.
CROP_MARGIN = 32
#: Largest grey value of the flow images on a 96-pixel crop at which ``optf`` is still finite, taken
#: as falling as 1 / side**2 (noise lowers the bound; on the noisy demo frames the full bound already
#: diverges). The automatic flow scale aims at half of it.
FLOW_BOUND_96 = 0.2

FlowScale = Union[str, float]


class MissingOperation(RuntimeError):
    """The installed qelto module does not provide the operation; reinstall it."""


class RegionError(ValueError):
    """The circle's window or flow box does not lie inside the image."""


class NonFiniteResult(ArithmeticError):
    """An operation returned NaN or infinite values."""


#: The warnings by which the operations say that their explicit scheme diverged. The tools turn them
#: into errors (a filter is process-wide, so this also holds for threads, where catching warnings
#: per call would not be safe), and a diverged frame is reported, never written as if it were fine.
DIVERGENCE_WARNING = r"(filtr|level_set|optf): .*diverged"


def _divergence_is_an_error() -> None:
    """Puts the filter in place unless it is there (a caller's ``catch_warnings`` may have dropped it)."""
    for action, message, category, _, _ in warnings.filters:
        if action == "error" and category is RuntimeWarning and getattr(message, "pattern", None) == DIVERGENCE_WARNING:
            return
    warnings.filterwarnings("error", message=DIVERGENCE_WARNING, category=RuntimeWarning)


def operation(name: str) -> Callable[..., Any]:
    """The module function ``name``, or ``MissingOperation`` with a clear message. Calls through it
    raise ``NonFiniteResult`` where the operation warns that it diverged."""
    import qelto

    try:
        function = getattr(qelto, name)
    except AttributeError:
        raise MissingOperation(
            f"the installed qelto module has no function {name!r}; "
            f"rebuild or reinstall qelto from a version that includes it") from None

    @functools.wraps(function)
    def call(*args: Any) -> Any:
        _divergence_is_an_error()
        try:
            return function(*args)
        except RuntimeWarning as warning:
            raise NonFiniteResult(str(warning)) from None

    return call


def as_image(image: Any) -> np.ndarray:
    """The image as a 2-D float64 array; ``ValueError`` for any other rank."""
    array = np.asarray(image, dtype=np.float64)
    if array.ndim != 2:
        raise ValueError(f"expected a 2-D grey-scale image, got an array of shape {array.shape}")
    return array


@dataclass(frozen=True)
class Region:
    """A square of rows ``top``..``top + span`` and columns ``left``..``left + span``, ends included."""

    top: int
    left: int
    span: int

    @classmethod
    def around(cls, radius: float, center_row: int, center_col: int) -> "Region":
        """The window of ``level_set`` and the flow box of ``optf``: half side radius + 15, computed
        in single precision and truncated toward zero, as the module does."""
        r = np.float32(radius)
        margin = np.float32(WINDOW_MARGIN)
        top = int((np.float32(center_row) - r) - margin)
        left = int((np.float32(center_col) - r) - margin)
        span = int((r + margin) + (r + margin))
        return cls(top, left, span)

    def fits(self, shape: Tuple[int, int], border: int) -> bool:
        """True when the square and ``border`` pixels around it lie inside an image of ``shape``."""
        rows, cols = shape
        return (self.top >= border and self.left >= border
                and self.top + self.span <= rows - 1 - border
                and self.left + self.span <= cols - 1 - border)


@dataclass(frozen=True)
class Crop:
    """Rows ``row0``..``row1 - 1`` and columns ``col0``..``col1 - 1`` of a frame."""

    row0: int
    row1: int
    col0: int
    col1: int

    @classmethod
    def whole(cls, shape: Tuple[int, int]) -> "Crop":
        return cls(0, shape[0], 0, shape[1])

    @classmethod
    def around(cls, region: Region, shape: Tuple[int, int], margin: int = CROP_MARGIN) -> "Crop":
        rows, cols = shape
        return cls(max(0, region.top - margin), min(rows, region.top + region.span + 1 + margin),
                   max(0, region.left - margin), min(cols, region.left + region.span + 1 + margin))

    @property
    def slices(self) -> Tuple[slice, slice]:
        return slice(self.row0, self.row1), slice(self.col0, self.col1)

    @property
    def side(self) -> int:
        """The longer side, whose inverse is the spacing h of a call on the crop."""
        return max(self.row1 - self.row0, self.col1 - self.col0)


def _check_region(region: Region, shape: Tuple[int, int], border: int, what: str) -> None:
    if not region.fits(shape, border):
        last = region.span
        raise RegionError(
            f"the {what} (rows {region.top}..{region.top + last}, columns {region.left}..{region.left + last}"
            f"{', plus one pixel around it' if border else ''}) does not lie inside the "
            f"{shape[0]} x {shape[1]} image; move the centre or reduce the radius")


def _crop_for(region: Region, shape: Tuple[int, int], crop: bool) -> Crop:
    return Crop.around(region, shape) if crop else Crop.whole(shape)


@dataclass(frozen=True)
class RingParams:
    """The circle and the edge weights of one ``level_set`` call (see :func:`segment_image`).

    Parameters
    ----------
    radius, inner_radius : float
        The outer start circle's radius and where the inner contour starts, in pixels.
    outer_edge_weight, inner_edge_weight : float
        The weights on the squared image gradient that stop the two contours.
    """

    radius: float
    inner_radius: float
    outer_edge_weight: float = 1e-7
    inner_edge_weight: float = 1e-7


def segment_image(image: Any, params: RingParams, center: Tuple[int, int], crop: bool = True) -> np.ndarray:
    """One ``level_set`` call around ``center``, kept inside the range where it is stable.

    Parameters
    ----------
    image : array_like
        A 2-D frame with non-negative grey values (rounded to integers by the operation).
    params : RingParams
        The circle and the edge weights.
    center : (int, int)
        The circle's centre, row then column, in pixels.
    crop : bool
        Run on a crop around the circle (the window plus 32 pixels where they fit), where the
        operation's result depends on the image; off runs on the whole frame.

    Returns
    -------
    ndarray of float64
        The level-set function of the whole frame: negative on the ring, zero outside the window,
        in units of the frame's spacing h = 1 / longer side, clamped to +-10 pixels.

    Raises
    ------
    RegionError
        When the window with one pixel around it does not lie inside the frame.
    NonFiniteResult
        When the operation diverges.
    ValueError
        For negative grey values or a frame that is not 2-D.

    Examples
    --------
    >>> import numpy as np
    >>> from qelto_tools import RingParams, segment_image
    >>> i, j = np.mgrid[:64, :64]
    >>> image = np.where(np.hypot(i - 32, j - 32) < 6, 200.0, 20.0)
    >>> phi = segment_image(image, RingParams(8.0, 4.0), (32, 32))
    >>> phi.shape, float(phi[0, 0]), bool(np.abs(phi).max() <= 10 / 64)   # clamped to +-10 pixels
    ((64, 64), 0.0, True)
    """
    frame = as_image(image)
    center_row, center_col = int(center[0]), int(center[1])
    region = Region.around(params.radius, center_row, center_col)
    _check_region(region, frame.shape, 1, "level-set window")
    box = _crop_for(region, frame.shape, crop)
    part = frame[box.slices]
    if part.min() < -0.5:
        raise ValueError("level_set needs non-negative grey values; this image has negative ones")
    phi = operation("level_set")(part, params.radius, params.inner_radius, center_row - box.row0,
                                 center_col - box.col0, params.outer_edge_weight, params.inner_edge_weight)
    if not np.isfinite(phi).all():
        raise NonFiniteResult("level_set diverged: its result is not finite")
    result = np.zeros(frame.shape)
    # Values are distances in units of the crop's spacing; in the frame's spacing they scale by
    # crop side / frame side, so that +-10 pixels stays the clamp.
    result[box.slices] = phi * (box.side / max(frame.shape)) if box.side != max(frame.shape) else phi
    return result


@dataclass(frozen=True)
class Flow:
    """The result of :func:`flow_image`: the warped original image and the displacement in pixels.

    Attributes
    ----------
    warped : ndarray
        The original image warped backwards along the displacement (integral values).
    dx, dy : ndarray
        The displacement along the columns and along the rows, pixels, zero outside the box.
    scale : float
        The factor both flow images were multiplied by.
    """

    warped: np.ndarray
    dx: np.ndarray  #: displacement along the columns, pixels
    dy: np.ndarray  #: displacement along the rows, pixels
    scale: float     #: the factor the two flow images were multiplied by

    def mean_in(self, mask: np.ndarray) -> Tuple[float, float]:
        """The mean displacement (rows, cols) in pixels over the pixels of ``mask``."""
        return float(self.dy[mask].mean()), float(self.dx[mask].mean())


def flow_scale_for(target: np.ndarray, moving: np.ndarray, side: int) -> float:
    """The factor that brings both flow images to half the largest stable grey value."""
    peak = max(float(np.abs(target).max()), float(np.abs(moving).max()))
    bound = FLOW_BOUND_96 * (96.0 / side) ** 2
    return 0.5 * bound / peak if peak > 0 else 1.0


def flow_image(target: Any, moving: Any, original: Any, radius: float, center: Tuple[int, int],
               crop: bool = True, flow_scale: FlowScale = "auto") -> Flow:
    """One ``optf`` call: ``moving`` registered onto ``target``, and ``original`` warped.

    Parameters
    ----------
    target, moving, original : array_like
        Three 2-D images of one shape.
    radius : float
        The flow box has half side ``radius + 15`` pixels around ``center``.
    center : (int, int)
        The box's centre, row then column, in pixels.
    crop : bool
        Run on a crop around the box; off runs on the whole images.
    flow_scale : "auto" or float
        The factor both flow images are multiplied by: "auto" brings them into the range where
        the solver stays finite, 1 leaves them as they are.

    Returns
    -------
    Flow
        The displacement in pixels (zero outside the box) and the warped original (outside the
        box, the original rounded to integers).

    Raises
    ------
    RegionError
        When the box does not lie inside the images.
    NonFiniteResult
        When the solver diverges.
    ValueError
        For images of different shapes or that are not 2-D.

    Examples
    --------
    >>> import numpy as np
    >>> from qelto_tools import flow_image
    >>> i, j = np.mgrid[:64, :64]
    >>> target = np.exp(-((i - 32.0) ** 2 + (j - 32.0) ** 2) / 50)
    >>> moving = np.exp(-((i - 32.0) ** 2 + (j - 33.0) ** 2) / 50)
    >>> flow = flow_image(target, moving, moving, 10.0, (32, 32))
    >>> flow.dx.shape, bool(np.isfinite(flow.dx).all())
    ((64, 64), True)
    """
    target, moving, original = as_image(target), as_image(moving), as_image(original)
    if not target.shape == moving.shape == original.shape:
        raise ValueError(f"target, moving and original have different shapes: "
                         f"{target.shape}, {moving.shape}, {original.shape}")
    center_row, center_col = int(center[0]), int(center[1])
    region = Region.around(radius, center_row, center_col)
    _check_region(region, target.shape, 0, "flow box")
    box = _crop_for(region, target.shape, crop)
    t, m, o = target[box.slices], moving[box.slices], original[box.slices]
    scale = flow_scale_for(t, m, box.side) if flow_scale == "auto" else float(flow_scale)
    if scale != 1.0:
        t, m = t * scale, m * scale
    warped_part, u, v = operation("optf")(t, m, o, radius, center_row - box.row0, center_col - box.col0)
    if not (np.isfinite(u).all() and np.isfinite(v).all()):
        raise NonFiniteResult("optf diverged: the displacement is not finite"
                              + ("; try a smaller --flow-scale" if flow_scale != "auto" else ""))
    warped = np.where(original >= 0, np.floor(original + 0.5), np.ceil(original - 0.5))
    warped[box.slices] = warped_part
    dx, dy = np.zeros(target.shape), np.zeros(target.shape)
    dx[box.slices] = u * box.side
    dy[box.slices] = v * box.side
    return Flow(warped, dx, dy, scale)


def filter_image(image: Any) -> np.ndarray:
    """One ``filtr`` call: the image smoothed by curvature flow (60 fixed steps).

    Parameters
    ----------
    image : array_like
        A 2-D image.

    Returns
    -------
    ndarray of float64
        The smoothed image, of the same shape and grey range.

    Raises
    ------
    NonFiniteResult
        When the smoothing diverges (images longer than about 4500 pixels).

    Examples
    --------
    >>> import numpy as np
    >>> from qelto_tools import filter_image
    >>> smoothed = filter_image(np.eye(8) * 100)
    >>> smoothed.shape, bool(0 <= smoothed.min() <= smoothed.max() <= 100)
    ((8, 8), True)
    """
    result = operation("filtr")(as_image(image))
    if not np.isfinite(result).all():
        raise NonFiniteResult("filtr diverged: its result is not finite")
    return result


def contour_mask(phi: Any) -> np.ndarray:
    """One ``vizualizace_krivky_vrstevnice`` call: the zero contour of a level-set function.

    Parameters
    ----------
    phi : array_like
        A 2-D level-set function.

    Returns
    -------
    ndarray of float64
        255.0 on the zero contour, 0.0 elsewhere.

    Examples
    --------
    >>> import numpy as np
    >>> from qelto_tools import contour_mask
    >>> i, j = np.mgrid[:16, :16]
    >>> mask = contour_mask(np.hypot(i - 8, j - 8) - 5.0)
    >>> sorted(set(mask.ravel().tolist()))
    [0.0, 255.0]
    """
    return operation("vizualizace_krivky_vrstevnice")(as_image(phi))
