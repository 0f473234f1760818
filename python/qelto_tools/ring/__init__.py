"""A ring's outer and inner boundary, centre, radii and wall thickness, from a circle placed roughly.

``measure_ring`` does, on one frame, one step per module:

1. ``placement``: rays from the circle's centre through the lightly smoothed frame give, on each
   ray, the strongest edge of the wall's outer side near the radius and of its inner side within it
   (for a wall brighter or darker than its surroundings, whichever pairs better). Robust circle fits
   to those points move the centre, and the rays are cast again from there.
2. ``level_set_run`` (with ``crop_grey``): ``level_set`` on a crop around the estimate (grey values
   mapped to 0..200 and their noise flattened, downsampled when the window would exceed the size
   where the operation is stable; reflected at the frame border): the outer contour starts just
   outside the outer edge and shrinks onto it, the inner one starts inside the wall just outside
   the lumen and shrinks onto the lumen's edge.
3. ``refinement``: the two zero lines of the level set (marching squares on its window) move along
   their normals to the strongest edge of the right polarity in the lightly smoothed frame, at
   sub-pixel precision. ``refine=False`` reports the level set's own lines.
4. ``result``: the figures from the two lines, and ``uncertainty`` their standard errors from the
   edges about them. The centre is the centroid of the outer contour;
   ``level_set`` runs again from there until the centre settles or the rounds run out.
5. ``checks``: whether the result is a plausible ring, or why it is "suspect".

B-mode frames (``modality="bmode"``, in ``bmode``): placement and ``level_set`` see the frame with
its speckle averaged out, the refinement and the standard errors are the fit of both lines to the
echo's intensity, and ``checks`` adds the wall's and the lumen's echo.

``parameters`` checks the arguments before any frame is read, and ``geometry`` holds what the steps
share. ``track_ring`` (in ``tracking``) does the same on every frame of a sequence.
"""
from __future__ import annotations

from dataclasses import replace
from typing import Any, Dict, Optional, Sequence, Tuple, Union

import numpy as np

from qelto_tools import ops
from qelto_tools.grey import GreyMap, GreySetting, as_grey
from qelto_tools.ring.bmode import (CENTER_FLOOR, ECHO_REACH, ECHO_WALL_SHARE, LEVEL_SET_BLOCK, LEVEL_SPAN, RADIUS_FLOOR,
                                   SE_SCALE, Blocks, Echo, WallFit, check_finite, fit_block, grey_scale,
                                   line_coefficients, without_margins)
from qelto_tools.ring.checks import (echo_reason, echo_suspicion, follow_suspicion, imprecise_only, ring_suspicion,
                                    suspicion, wall_gap)
from qelto_tools.ring.geometry import Point, area_centroid, square
from qelto_tools.ring.motion import frame_move
from qelto_tools.ring.level_set_run import Lines, downsample_factor, run_level_set, snapped
from qelto_tools.ring.parameters import ParameterError, Weights, check_center, check_modality, check_parameters
from qelto_tools.ring.placement import PLACE_CIRCLE, RingEstimate, estimate_from, estimate_ring, placed_start
from qelto_tools.ring.refinement import Gradient, edge_evidence, refine_line
from qelto_tools.ring.result import RingResult, fill_measures, ring_labels
from qelto_tools.ring.uncertainty import ring_errors
from qelto_tools.units import check_pixel_size

__all__ = ["measure_ring", "follow_ring", "measured", "RingResult", "RingEstimate", "estimate_ring", "check_parameters",
           "ParameterError", "Point", "Weights", "refine_line", "wall_gap", "PLACE_CIRCLE", "MAX_ROUNDS"]

#: Rounds of ``level_set`` at most, and the centre's move below which the rounds stop (pixels).
MAX_ROUNDS = 3
CONVERGED = 0.1

#: Where the inner contour starts outside the lumen's edge (pixels), in the order the rounds try
#: them while the inner contour vanishes.
INNER_GAPS = (2.5, 1.5, 3.5)


def measure_ring(image: Any, center: Sequence[float], radius: float, inner_radius: Optional[float] = None,
                 *, grey: GreySetting = "auto", refine: bool = True,
                 weights: Optional[Tuple[float, float]] = None, rounds: int = MAX_ROUNDS,
                 modality: str = "plain", dynamic_range: Optional[float] = None,
                 pixel_size: Union[None, float, Sequence[float]] = None) -> RingResult:
    """Finds and measures the ring around the circle of ``radius`` pixels at ``center`` (row, col).

    Parameters
    ----------
    image : array_like
        A 2-D frame of any numeric storage kind (uint8, uint16, signed, float), or a colour frame
        (rows x columns x 3 or 4, made grey by luminance).
    center : sequence of float
        The circle's centre (row, col), pixels: on the ring's lumen, within a quarter of the radius.
    radius : float
        Roughly the ring's outer radius, pixels (0.8 to 1.3 times it), at least 3.
    inner_radius : float, optional
        The lumen's radius if known; found from the image otherwise.
    grey : {"auto", "none"} or str, default "auto"
        How grey values are mapped onto the range ``level_set`` works in: "auto" (the crop's 1st and
        99th percentiles mapped to 0..200), "none" (as stored), or a fixed range "LO:HI".
    refine : bool, default True
        Move the contours onto the image's edges at sub-pixel precision; False reports
        ``level_set``'s own lines.
    weights : tuple of float, optional
        Fixed edge weights (outer, inner) for ``level_set``; None sets them per crop from the
        strength of the ring's edges.
    rounds : int, default 3
        The most ``level_set`` calls; the rounds stop earlier once the centre settles. B-mode frames
        take one.
    modality : {"plain", "bmode"}, default "plain"
        "bmode" for an ultrasound B-mode frame, whose grey level is the echo's level in dB: each edge
        is placed where the echo's intensity (the grey levels turned back into intensity, averaged
        over the speckle) is half-way between the two sides' levels, which is where the tissue
        changes. "plain" places it on the steepest grey slope.
    dynamic_range : float, optional
        B-mode: the dynamic range (dB) that the storage's grey scale spans (0..255 for 8-bit
        frames; a frame with negative grey levels, such as 20 log10 of the envelope over its peak,
        spans its lowest to its highest level). Estimated from the speckle when not given.
    pixel_size : float or (float, float), optional
        The frame's pixel size in mm (one value, or row and column), for the result's figures in mm
        (``outer_diameter_mm`` and the others); the measurement itself is in pixels.

    Returns
    -------
    RingResult
        Its ``status`` is "ok" when the figures can be used and "suspect" (with a ``reason``) when
        the result is not a plausible ring.

    Raises
    ------
    ParameterError
        A ``ValueError``, for parameters no frame can satisfy.
    ValueError
        For a frame that is not an image, a circle that does not lie in it, or no ring edge near it.
    NonFiniteResult
        When ``level_set`` diverges.

    See Also
    --------
    track_ring : the same on every frame of a sequence.
    segment : the same on image files, writing the results into a folder.

    Notes
    -----
    The boundaries always come from a ``level_set`` result, never from a fitted circle: rays from the
    circle place its start, ``level_set`` runs on a crop kept in its stable range, and the refinement
    moves its zero lines onto the edges. In B-mode, ``level_set`` runs once on the frame with its
    speckle averaged out, and its lines start the fit to the echo's intensity, which keeps each
    line's radius about the lumen's centre to its first two harmonics (round, eccentric and
    elliptical vessels). Nothing is written to disk.

    Examples
    --------
    The built-in sample: a ring of radii 20 and 12 pixels around (63, 65), clicked a little off.

    >>> from qelto_tools import measure_ring
    >>> from qelto_tools.demo import sample_frame
    >>> ring = measure_ring(sample_frame(), center=(65, 63), radius=24)
    >>> ring.status
    'ok'
    >>> [round(x, 1) for x in ring.center], round(ring.outer_radius, 1), round(ring.inner_radius, 1)
    ([63.0, 65.0], 20.0, 11.9)
    >>> ring.labels.shape, sorted(set(ring.labels.ravel().tolist()))  # background, wall, lumen
    ((128, 128), [0, 1, 2])
    """
    start_center, radius, inner_radius, weights, grey_map = check_parameters(center, radius, inner_radius,
                                                                            weights, grey)
    modality, dynamic_range = check_modality(modality, dynamic_range)
    pixel_mm = check_pixel_size(pixel_size)
    frame, note = as_grey(image)
    check_center(frame.shape, start_center)
    echo, picture, polarity, wall_share = None, frame, 0.0, 0.0
    if modality == "bmode":
        check_finite(frame)
        # Placement, level_set and the checks see the speckle averaged out; the edges are fitted to
        # the intensity. A B-mode vessel's wall is brighter than both its lumen and the tissue.
        echo = Echo.of(frame, grey_scale(image), dynamic_range, (start_center, radius))
        imaged = without_margins(frame, echo.scale, echo.grain, start_center, radius)
        intensity = echo.intensity(imaged)
        picture, polarity, wall_share = echo.picture(imaged, intensity), 1.0, ECHO_WALL_SHARE
    placed = placed_start(picture, start_center, radius, inner_radius, polarity, wall_share)
    # A B-mode fit runs on blocks (1: on pixels), and its window reaches as many blocks beyond the
    # ring (and at least as many pixels, for the level set on them).
    block = 1.0 if echo is None else fit_block(placed.outer_radius, echo.grain)
    reach = int(np.ceil(1.1 * placed.outer_reach + max(block, 1.0) * (ops.WINDOW_MARGIN + 8)))
    if echo is None:
        refiner: Refiner = _EdgeRefiner(Gradient.around(frame, placed.center, reach), placed.polarity)
        level_set_block = 1
    else:
        refiner = _EchoRefiner.around(intensity, echo, placed.center, reach, radius, block)
        # The level set's lines only start the fit to the intensity, which places the edges wherever
        # they start: one round does, on blocks of the picture (which holds nothing finer), as much
        # coarser again as the fit's own blocks.
        level_set_block = max(1, int(round(LEVEL_SET_BLOCK * block)))
    result, lines, described, unsettled = _level_set_rounds(picture, placed, refiner, grey_map, weights, refine,
                                                            rounds if echo is None else 1, level_set_block)
    refiner.fill_errors(result)
    result.grey = "; ".join(part for part in (note, f"grey {described}") if part)
    result.modality = modality
    if echo is not None:
        result.dynamic_range, result.dynamic_range_se = echo.dynamic_range, echo.dynamic_range_se
    result.labels = (ring_labels(frame.shape, result.outer_contour, result.inner_contour)
                     if result.outer_contour is not None else np.zeros(frame.shape, np.uint8))
    reason = (suspicion(result, lines, placed, radius, picture, unsettled, rays=echo is None)
              or refiner.suspicion(result))
    if echo is not None:
        reason = echo_reason(reason, echo, frame, result.labels)
    result.status, result.reason = ("suspect", reason) if reason else ("ok", "")
    result.pixel_size = pixel_mm
    result.polarity = placed.polarity
    return result


#: A followed B-mode frame's lines, and the lumen's centre, settle within this many moves from the
#: last frame's (on the benchmark's simulated loops, more moves cost time and gained nothing).
FOLLOW_PASSES = 2
#: Its rays from the lumen's centre: one every two degrees is still about a pixel apart along a
#: carotid's wall, finer than the speckle's grain across the beam (on those loops the figures were
#: the same, at a third less time a frame).
FOLLOW_RAYS = 180


def follow_ring(image: Any, previous_image: Any, previous: RingResult, *, guess: Optional[Point] = None,
                modality: str = "plain", dynamic_range: Optional[float] = None,
                pixel_size: Union[None, float, Sequence[float]] = None) -> RingResult:
    """The ring of ``previous`` (a result on ``previous_image``, "ok" or "suspect" only for its
    precision) on the next frame ``image``,
    without ``level_set``: its contours are carried by the move between the frames (the phase
    correlation of a square about the ring, or ``guess``, a move (rows, cols) such as the last
    one, where that fails) and fitted again to this frame's edges, as ``measure_ring``'s
    refinement fits them, then checked.

    The result's ``contours`` is "followed". It is "suspect" when the checks fail or the ring does
    not follow the move (landing off the predicted centre, or changing size at once); then the frame
    wants the full measurement. In B-mode the dynamic range stays the previous frame's, as a loop
    keeps the scanner's setting.

    Raises
    ------
    ValueError
        For frames that differ in shape or, in B-mode, hold non-finite grey levels.
    """
    modality, dynamic_range = check_modality(modality, dynamic_range)
    if not (previous.ok or imprecise_only(previous)) or previous.outer_contour is None or previous.inner_contour is None:
        raise ValueError("only a ring found with both contours, ok or suspect only for its precision, can be followed")
    assert previous.center is not None and previous.lumen_center is not None and previous.outer_radius is not None
    frame, note = as_grey(image)
    last, _ = as_grey(previous_image)
    if frame.shape != last.shape:
        raise ValueError(f"a followed frame must have the previous one's shape {last.shape}, not {frame.shape}")
    echo = None
    if modality == "bmode":
        # A loop keeps the scanner's setting: the last frame's dynamic range, unless one is given.
        check_finite(frame)
        echo = Echo.of(frame, grey_scale(image), previous.dynamic_range if dynamic_range is None else dynamic_range,
                       (previous.center, previous.outer_radius))
        if dynamic_range is None and previous.dynamic_range is not None:
            echo = replace(echo, dynamic_range_se=previous.dynamic_range_se or 0.0)
    # The frames' correlation first; where the ring's surroundings stand still while it moves (or the
    # correlation shows no peak), the caller's guess, as the last frame's move.
    moves = [move for move in (frame_move(last, frame, previous.center, previous.outer_radius), guess)
             if move is not None]
    if len(moves) == 2 and np.hypot(moves[0][0] - moves[1][0], moves[0][1] - moves[1][1]) < 0.5:
        moves.pop()
    result = RingResult(modality=modality, grey=note, contours="followed", status="suspect",
                        reason="following: the frames' correlation shows no clear move")
    # The B-mode fit sees the margins without echo about the ring filled, as the full measurement does.
    fitted = frame if echo is None else without_margins(frame, echo.scale, echo.grain, previous.center,
                                                        previous.outer_radius)
    for move in moves:
        result = _followed(fitted, echo, previous, move)
        if result.ok:
            break
    result.modality, result.grey, result.pixel_size = modality, note, check_pixel_size(pixel_size)
    if echo is not None:
        result.dynamic_range, result.dynamic_range_se = echo.dynamic_range, echo.dynamic_range_se
    return result


def _followed(frame: np.ndarray, echo: Optional[Echo], previous: RingResult, move: Point) -> RingResult:
    """``follow_ring`` with the contours carried by ``move``; ``echo`` for a B-mode frame."""
    assert previous.center is not None and previous.outer_radius is not None
    assert previous.outer_contour is not None and previous.inner_contour is not None
    result = RingResult(contours="followed", polarity=previous.polarity, downsample=previous.downsample)
    predicted = (previous.center[0] + move[0], previous.center[1] + move[1])
    if echo is not None:
        fit = _followed_wall(frame, echo, previous, move)
        if fit is not None:
            fill_measures(result, fit.outer, fit.inner)
            result.outer_support, result.inner_support = fit.outer_support, fit.inner_support
            _take_echo_fit(result, fit)
        reason = echo_suspicion(fit, result)
    else:
        half = int(np.ceil(1.1 * previous.outer_radius + ECHO_REACH + LEVEL_SPAN + 4))
        refiner = _EdgeRefiner(Gradient.around(frame, predicted, half), previous.polarity)
        outer, inner, result.outer_support, result.inner_support = refiner.lines(
            previous.outer_contour + np.asarray(move), previous.inner_contour + np.asarray(move),
            previous.polarity, max(1.0, previous.downsample))
        fill_measures(result, outer, inner)
        refiner.fill_errors(result)
        reason = ring_suspicion(result, frame, previous.polarity) if inner is not None else "following: the lumen was lost"
    if result.center is not None:
        reason = follow_suspicion(result, previous, predicted) or reason
        result.labels = ring_labels(frame.shape, result.outer_contour, result.inner_contour)
    if echo is not None:
        reason = echo_reason(reason, echo, frame, result.labels)
    result.status, result.reason = ("suspect", reason) if reason else ("ok", "")
    return result


def _followed_wall(frame: np.ndarray, echo: Echo, previous: RingResult, move: Point) -> Optional[WallFit]:
    """The B-mode fit's half-way moves from the previous frame's lines carried by ``move``: its fit's
    settled lines (without them, its contours' radii about the lumen's centre as harmonics), on
    the intensity of a square about them (on blocks, as the full measurement's fit). The wall's
    eccentricity is held as those lines have it, and shown only where the last measurement found
    the wall eccentric; a full measurement reads it afresh."""
    assert previous.lumen_center is not None and previous.inner_contour is not None
    assert previous.outer_contour is not None
    eccentric = True
    if previous.echo_lines is not None:
        start, coef_in, coef_out, eccentric = previous.echo_lines
    else:
        start = previous.lumen_center
        coef_in = line_coefficients(previous.inner_contour, start)
        coef_out = line_coefficients(previous.outer_contour, start)
        if coef_in is None or coef_out is None:
            return None
    center = (start[0] + move[0], start[1] + move[1])
    block = fit_block(previous.outer_radius, echo.grain)
    half = int(np.ceil(1.1 * previous.outer_radius + block * (ECHO_REACH + LEVEL_SPAN + 4)))
    top, left = int(round(center[0])) - half, int(round(center[1])) - half
    blocks = Blocks.of(echo.intensity(square(frame, top, left, 2 * half + 1)), (float(top), float(left)), block)
    return blocks.settle_wall(center, coef_in, coef_out, echo.grain, block * ECHO_REACH, FOLLOW_PASSES,
                              center_passes=FOLLOW_PASSES, rays=FOLLOW_RAYS, hold_eccentricity=True,
                              eccentric_allowed=eccentric)


class Refiner:
    """Moves a level set's two lines onto the image's edges, and gives the standard errors."""

    def lines(self, outer: np.ndarray, inner: Optional[np.ndarray], polarity: float,
              scale: float) -> Tuple[np.ndarray, Optional[np.ndarray], Optional[float], Optional[float]]:
        raise NotImplementedError

    def fill_errors(self, result: RingResult) -> None:
        raise NotImplementedError

    def suspicion(self, result: RingResult) -> str:
        return ""


class _EdgeRefiner(Refiner):
    """Plain frames: each line onto the strongest grey slope of its sign along its normals."""

    def __init__(self, gradient: Gradient, polarity: float):
        self.gradient, self.polarity = gradient, polarity

    def lines(self, outer, inner, polarity, scale):
        outer, outer_support = refine_line(outer, self.gradient, polarity, False, scale, other=inner)
        inner_support = None
        if inner is not None:
            inner, inner_support = refine_line(inner, self.gradient, polarity, True, scale, deep=True, other=outer)
        return outer, inner, outer_support, inner_support

    def fill_errors(self, result: RingResult) -> None:
        """The standard errors, from the edges about the final contours."""
        if result.outer_contour is None:
            return
        scale = max(1.0, result.downsample)
        outer = edge_evidence(result.outer_contour, self.gradient, self.polarity, False, scale)
        inner = (edge_evidence(result.inner_contour, self.gradient, self.polarity, True, scale)
                 if result.inner_contour is not None else None)
        result.center_se, result.outer_radius_se, se_inner, se_thickness = ring_errors(outer, inner)
        if inner is not None:
            result.inner_radius_se, result.thickness_se = se_inner, se_thickness


class _EchoRefiner(Refiner):
    """B-mode frames: both lines where the echo's intensity is half-way between the sides' levels."""

    def __init__(self, blocks: Blocks, echo: Echo, max_wall: float):
        self.blocks, self.echo, self.max_wall = blocks, echo, max_wall
        self.fit: Optional[WallFit] = None

    @classmethod
    def around(cls, intensity: np.ndarray, echo: Echo, center: Point, half: int, radius: float,
               block: float) -> "_EchoRefiner":
        """On the intensity of a square about ``center``, fitted on blocks of ``block`` pixels."""
        top, left = int(round(center[0])) - half, int(round(center[1])) - half
        return cls(Blocks.of(square(intensity, top, left, 2 * half + 1), (float(top), float(left)), block), echo,
                   ECHO_WALL_SHARE * radius)

    def lines(self, outer, inner, polarity, scale):
        self.fit = None
        if inner is None:
            return outer, inner, None, None
        # Once from the level set's lines, then again from the fitted ones, with rays from the
        # lumen's centre found. The wall is eccentric only where both fits find it so: on tissue
        # whose echo varies in bands, a fit from a start a tenth of a pixel away can settle the
        # outer line on a band, pixels off the wall's centre.
        eccentric = True
        for _ in range(2):
            _, lumen_center = area_centroid(inner)
            # A fit on k x k blocks had its level set on blocks k times as coarse too, so its lines
            # stray by as many blocks as a fit on pixels sees them stray by pixels: ECHO_REACH blocks.
            fit = self.blocks.fit_wall(lumen_center, outer, inner, self.echo.grain,
                                       ECHO_REACH * max(scale, self.blocks.k), self.max_wall, eccentric)
            if fit is None:
                break
            self.fit, outer, inner, eccentric = fit, fit.outer, fit.inner, fit.eccentric
        if self.fit is None:
            return outer, inner, 0.0, 0.0
        return self.fit.outer, self.fit.inner, self.fit.outer_support, self.fit.inner_support

    def fill_errors(self, result: RingResult) -> None:
        if self.fit is not None and result.contours == "refined":
            _take_echo_fit(result, self.fit)

    def suspicion(self, result: RingResult) -> str:
        return echo_suspicion(self.fit, result) if result.contours == "refined" else ""


def _take_echo_fit(result: RingResult, fit: WallFit) -> None:
    """The standard errors of a B-mode fit, scaled and floored as calibrated, and its settled lines
    (a followed frame starts from them: started from the cleared ones, the moves swing back towards
    the shapes the clearing took off, and the mean radii with them)."""
    result.echo_lines = (fit.lumen_center, fit.coef_in, fit.coef_out, fit.eccentric)
    result.center_se = (float(np.hypot(SE_SCALE * fit.center_se[0], CENTER_FLOOR)),
                        float(np.hypot(SE_SCALE * fit.center_se[1], CENTER_FLOOR)))
    result.outer_radius_se = float(np.hypot(SE_SCALE * fit.outer_radius_se, RADIUS_FLOOR))
    result.inner_radius_se = float(np.hypot(SE_SCALE * fit.inner_radius_se, RADIUS_FLOOR))
    result.thickness_se = float(np.hypot(SE_SCALE * fit.thickness_se, RADIUS_FLOOR))


def _level_set_rounds(frame: np.ndarray, placed: RingEstimate, refiner: Refiner, grey_map: GreyMap,
                      weights: Optional[Weights], refine: bool, rounds: int,
                      block: int = 1) -> Tuple[RingResult, Lines, str, float]:
    """``level_set`` from the placed start (on blocks of at least ``block`` pixels), its lines
    refined and measured, then again from the centre found until it settles or the rounds run out;
    the last run's lines and grey mapping, and how far the last of several rounds still moved the
    centre (0 when it settled)."""
    result = RingResult()
    estimate = placed
    lines: Optional[Lines] = None
    gaps = list(INNER_GAPS)
    unsettled = 0.0  # how far the last round still moved the centre, when the rounds ran out
    for _ in range(max(1, int(rounds))):
        lines, described = run_level_set(frame, estimate, grey_map, weights, gaps[0], block)
        result.level_set_calls += 1
        if lines.outer is None:
            break
        outer, inner = lines.outer, lines.inner
        if refine:
            # The lines stray about as far as the crop's size alone would downsample them (blocks
            # asked for beyond that only start the fit).
            outer, inner, result.outer_support, result.inner_support = refiner.lines(
                outer, inner, estimate.polarity, float(downsample_factor(lines.start[1])))
        fill_measures(result, outer, inner)
        assert result.center is not None
        if inner is None:
            # The inner contour vanished: start it elsewhere in the wall, at the same centre.
            gaps.pop(0)
            if not gaps:
                break
            continue
        moved = np.hypot(result.center[0] - estimate.center[0], result.center[1] - estimate.center[1])
        following = estimate_from(result, placed)
        if moved < CONVERGED or snapped(following.center, lines.downsample) == snapped(estimate.center, lines.downsample):
            unsettled = 0.0
            break
        unsettled = float(moved)
        estimate = following
    assert lines is not None
    result.level_set, result.window_offset, result.downsample = lines.level_set, lines.window_offset, lines.downsample
    result.start, result.contours = lines.start, ("refined" if refine else "level_set")
    return result, lines, described, (unsettled if rounds > 1 else 0.0)


def measured(frame: Any, center: Point, radius: float, inner_radius: Optional[float],
             options: Dict[str, Any]) -> RingResult:
    """``measure_ring``, with a frame that cannot be measured as a result of status "error" (or
    "nonfinite" when ``level_set`` diverged) and its reason, for sequences that go on."""
    try:
        return measure_ring(frame, center, radius, inner_radius, **options)
    except (ValueError, ArithmeticError) as error:
        status = "nonfinite" if isinstance(error, ops.NonFiniteResult) else "error"
        return RingResult(status=status, reason=str(error) or type(error).__name__)
