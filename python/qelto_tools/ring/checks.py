"""The checks that make a result "suspect": what ``level_set`` left, the contours against the edges
found along rays, the support of the contours, and a wall broken open."""
from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

from qelto_tools.ring.bmode import MAX_SHIFT, Echo, WallFit, at_top
from qelto_tools.ring.geometry import Point, distance_along, on_rays, radius_along
from qelto_tools.ring.level_set_run import Lines
from qelto_tools.ring.placement import RingEstimate
from qelto_tools.ring.result import RingResult

#: A result is suspect when its contours' radii differ from the edges found along the rays by more
#: than this (pixels, or a tenth of the outer radius), or when a clear edge lies under less than
#: MIN_SUPPORT of a contour.
DISAGREEMENT = 1.5
MIN_SUPPORT = 0.5
#: A wall that stands out by less than GAP_CONTRAST of the median sector's contrast over MAX_GAP
#: degrees or more (in sectors of 360 / GAP_SECTORS degrees) is broken open; a faded wall keeps at
#: least a sixth of its contrast.
GAP_SECTORS = 36
GAP_CONTRAST = 0.1
MAX_GAP = 30.0
#: The found outer radius over the circle's: the circle's radius is to be 0.8 to 1.3 times the
#: ring's, so the ring's is 0.77 to 1.25 times the circle's; beyond that, with a margin for the
#: edges' own error, the ring found is another (a speckled ring's bright lumen taken for its wall).
SIZE_RANGE = (0.74, 1.32)
#: A lumen that differs from the wall by less than this share of the wall's contrast with its
#: surroundings is none (a disk); the weakest lumens the benchmark draws keep 0.3 of it.
LUMEN_CONTRAST = 0.12
#: A wall whose area's standard error exceeds this share of it is suspect: on the benchmark's
#: phantoms (seeds 0, 11 and 23) every ok frame of the clean families stays below 0.18, and the
#: speckled frames above 0.22 were the wrong ones (Dice < 0.9).
MAX_AREA_SE = 0.2
#: A centre that the last of the rounds still moved by more than this (pixels) has not settled: the
#: rounds hop between readings of the image (on the benchmark's phantoms, speckled rings whose
#: lumen grains were read as the wall).
UNSETTLED = 0.3


def wall_area_se(result: RingResult) -> float:
    """The standard error of the wall's area as a share of it, from the radii's standard errors
    (added as if fully correlated, the cautious side): 2 (R se_R + r se_r) / (R^2 - r^2)."""
    outer, inner = result.outer_radius, result.inner_radius
    outer_se, inner_se = result.outer_radius_se, result.inner_radius_se
    if None in (outer, inner, outer_se, inner_se) or not outer > inner:
        return 0.0
    return 2.0 * (outer * outer_se + inner * inner_se) / (outer ** 2 - inner ** 2)


def wall_gap(frame: np.ndarray, result: RingResult, polarity: float) -> float:
    """The widest run of directions (degrees) in which the found wall does not stand out from the
    image just outside it: a ring broken open, which the closed contours bridge. A faded wall still
    stands out; the per-sector contrast is compared with the median sector's."""
    assert result.lumen_center is not None and result.outer_contour is not None and result.inner_contour is not None
    # Rays from the lumen's centre cross each contour once, however eccentric the lumen.
    center = np.array(result.lumen_center)
    angles = np.linspace(-np.pi, np.pi, GAP_SECTORS * 8, endpoint=False)
    outer = distance_along(result.outer_contour, center, angles)
    inner = distance_along(result.inner_contour, center, angles)
    if not (np.isfinite(outer).all() and np.isfinite(inner).all()):
        outer, inner = radius_along(result.outer_contour, center, angles), radius_along(result.inner_contour, center, angles)
    depth = np.linspace(0.2, 0.8, 5)
    in_wall = inner[:, None] + depth[None, :] * (outer - inner)[:, None]
    beyond = outer[:, None] + 1.5 + 3.0 * depth[None, :]

    def mean_grey(radii: np.ndarray) -> np.ndarray:
        return on_rays(frame, center, angles, radii).reshape(GAP_SECTORS, -1).mean(axis=1)

    contrast = polarity * (mean_grey(in_wall) - mean_grey(beyond))
    weak = contrast < GAP_CONTRAST * np.median(contrast)
    if weak.all():
        return 360.0
    # The longest circular run of weak sectors.
    run = longest = 0
    for flag in np.concatenate([weak, weak]):
        run = run + 1 if flag else 0
        longest = max(longest, run)
    return min(longest, GAP_SECTORS) * 360.0 / GAP_SECTORS


def ring_contrasts(frame: np.ndarray, result: RingResult, polarity: float) -> Tuple[float, float]:
    """How far the wall stands out from the image just outside it (grey values, in the wall's
    polarity), and how far the lumen differs from the wall as a share of that: medians over rays
    from the lumen's centre. (1.0, 1.0) where the rays miss a contour."""
    assert result.lumen_center is not None and result.outer_contour is not None and result.inner_contour is not None
    angles = np.linspace(-np.pi, np.pi, 180, endpoint=False)
    inner = distance_along(result.inner_contour, result.lumen_center, angles)
    outer = distance_along(result.outer_contour, result.lumen_center, angles)
    if not (np.isfinite(inner).all() and np.isfinite(outer).all()):
        return 1.0, 1.0
    depth = np.linspace(0.2, 0.8, 5)[None, :]

    def grey(radii: np.ndarray) -> float:
        return float(np.median(on_rays(frame, result.lumen_center, angles, radii).mean(axis=1)))

    lumen = grey(np.maximum(inner[:, None] - 1.0 - 2.0 * depth, 0.3 * inner[:, None]))
    wall = grey(inner[:, None] + depth * (outer - inner)[:, None])
    beyond = grey(outer[:, None] + 1.5 + 3.0 * depth)
    outside = polarity * (wall - beyond)
    return outside, (polarity * (wall - lumen) / outside if outside > 0 else 0.0)


#: What the user can do about each failed check, in the API's and the command's terms.
RADIUS_ADVICE = "give a radius nearer the ring's outer edge (radius, --radius)"
LUMEN_ADVICE = "give the lumen's radius (inner_radius, --inner-radius)"
CENTRE_ADVICE = "place the circle's centre on the lumen (center, --center)"
FAINT_ADVICE = "the edge is faint or hidden there: smooth a noisy frame first (qelto filter) or check the ring by eye"
#: In B-mode the fit averages the intensity over the speckle itself: smoothing the frame first only
#: smooths its levels in dB, whose average lies off the intensity's (and reads its range too high).
ECHO_FAINT_ADVICE = "the edge is faint in the speckle there: check the ring by eye (smoothing the frame first does not help)"
RANGE_ADVICE = "give the scanner's dynamic range (dynamic_range, --dynamic-range DB)"
GREY_SCALE_ADVICE = ("give the dB that the grey scale spans (0..255 for 8 bits, 0..4095 for 12 bits in 16, the "
                     "lowest to the highest level where some are negative), or none to have it read off the speckle")
LOG_ADVICE = ("give a B-mode frame in dB (20 log10 of an envelope, 10 log10 of an intensity), or measure it "
              "as a plain image (modality plain, --modality plain)")
OPEN_ADVICE = "the ring is broken open or merged with its surroundings: check it by eye"


#: B-mode: a wall whose echo is less than WEAK_WALL times the tissue's beyond it has an outer edge
#: that the speckle hides (on the benchmark's simulated frames of the tuning seed, walls 1.5 times
#: the tissue's echo read 1.3 to 1.5 and erred by up to 3 px; walls of 2 to 4 times read 2.2 and
#: more), and a lumen's echo must lie far below the wall's. A wall's area known to worse than
#: ECHO_AREA_SE (one standard error, as a share) is suspect: on those frames, that left one ok
#: frame in eleven below Dice 0.9.
WEAK_WALL = 1.8
DARK_LUMEN = 3.0
ECHO_AREA_SE = 0.11
#: B-mode: the tissue next to a wall's outer edge is at most this many times as bright as the tissue
#: a few pixels farther out. On the benchmark's frames the right edges read 0.8 to 1.6 (1.5 where a
#: dark vein lies beyond), and edges placed inside a one-wave loop's wall 1.9 and 2.0.
TISSUE_BEYOND = 1.7
#: B-mode: a wall's echo steps down at both edges in at least this share of the sectors. On the
#: benchmark's frames every ok frame's outer edge stepped in 0.9 of them or more; the edges that
#: strayed into the wall or the tissue on part of the ring, 0.5 to 0.8.
ECHO_SUPPORT = 0.8
#: Every reason of the precision check starts so.
PRECISION = "precision:"
#: B-mode: a wall more than this share of whose pixels sit at the top of the range is known only in
#: part, however its clipped pixels are filled (see bmode.CLIPPED_SHARE). On the benchmark's frames
#: 43 % of the wall clipped at 6 dB more gain (26 to 52 %), and the figures held; 65 % at 9 dB
#: (50 to 72 %), where 27 % of the truths of the frames that would be ok lay beyond 1.96 standard
#: errors (two frames below Dice 0.8).
SATURATED_WALL = 0.5
GAIN_ADVICE = "lower the scanner's gain so that the wall's echo stays below the top of the grey scale"


def echo_reason(reason: str, echo: Echo, frame: np.ndarray, labels: Optional[np.ndarray]) -> str:
    """The reason a B-mode result gives, given what its other checks said (``reason``, "" for none),
    with the doubts on its grey levels first. Grey levels linear in the echo (its envelope or
    intensity, not their log), and a given range far off the one raw speckle reads, override any
    reason, since every check reads the echo through them. A range read off smoothed speckle is
    known only roughly and moves the edges, and a wall clipped at the top of the range (in
    ``frame``, where ``labels`` == 1, if any; see SATURATED_WALL) is known only in part, so they name the
    cause (both, where both hold) where only the precision is in doubt, or where nothing else is."""
    if echo.linear_levels:
        return (f"grey levels: the speckle's grey levels are skewed up by {echo.skew:+.2f}, as an echo's envelope "
                f"or intensity is, where log-compressed speckle's are skewed down (by about -1), so the frame "
                f"does not hold the echo's level in dB; {LOG_ADVICE}")
    if echo.given_range_disagrees:
        return (f"dynamic range: the speckle reads {echo.speckle_range:.0f} dB over the grey scale, "
                f"{echo.speckle_range / echo.dynamic_range:.1f} times the {echo.dynamic_range:g} dB given, so the "
                f"grey levels do not map onto the echo as given; {GREY_SCALE_ADVICE}")
    if reason and not reason.startswith(PRECISION):
        return reason
    doubts = []
    if echo.read_off_smoothed_speckle:
        doubts.append(f"the speckle's grey levels are skewed by only {echo.skew:+.2f} (raw speckle's by about -1), "
                      f"so the frame was smoothed, and the dynamic range read off their spread and corrected for it "
                      f"({echo.dynamic_range:.0f} ± {echo.dynamic_range_se:.0f} dB) is known only roughly; "
                      f"{RANGE_ADVICE}")
    share = _saturated_share(frame, labels, echo) if labels is not None else 0.0
    if share > SATURATED_WALL:
        doubts.append(f"{share:.0%} of the wall's pixels sit at the top of the grey scale, so its echo is known only "
                      f"in part; {GAIN_ADVICE}")
    return f"{PRECISION} {'; and '.join(doubts)}" if doubts else reason


def _saturated_share(frame: np.ndarray, labels: np.ndarray, echo: Echo) -> float:
    """The share of the wall's pixels (``labels`` == 1) at the top of the range (0 without a wall)."""
    wall = labels == 1
    count = np.count_nonzero(wall)
    return float(np.count_nonzero(at_top(frame[wall], echo.scale))) / count if count else 0.0


def echo_suspicion(fit: Optional[WallFit], result: RingResult) -> str:
    """Why a B-mode wall fit is not a plausible vessel, or ""."""
    if fit is None:
        return f"B-mode: the wall's two edges could not be fitted to the echo along rays from the lumen; {RADIUS_ADVICE}"
    if fit.wall_to_lumen < DARK_LUMEN:
        return (f"lumen contrast: the lumen's echo is only {1.0 / max(fit.wall_to_lumen, 1e-9):.2f} times the wall's, "
                f"so the dark region found may not be the lumen; {CENTRE_ADVICE}")
    if not fit.center_settled:
        return (f"lumen centre: the lumen's step matched round the ring and the half-way edges put the lumen's "
                f"centre more than {MAX_SHIFT:g} px apart; {CENTRE_ADVICE}")
    if fit.tissue_beyond > TISSUE_BEYOND:
        return (f"outer edge: the tissue just beyond the outer contour is {fit.tissue_beyond:.2f} times as bright as "
                f"farther out, so the wall may go on beyond it; {RADIUS_ADVICE}")
    if fit.wall_to_tissue < WEAK_WALL:
        return (f"wall contrast: the wall's echo is {fit.wall_to_tissue:.2f} times the tissue's beyond it, too weak "
                f"to place its outer edge; {ECHO_FAINT_ADVICE}")
    for name, support in (("outer", fit.outer_support), ("inner", fit.inner_support)):
        if support < ECHO_SUPPORT:
            return (f"edge support: the echo steps at only {support:.0%} of the {name} contour's sectors; "
                    f"{ECHO_FAINT_ADVICE}")
    area_se = wall_area_se(result)
    if area_se > ECHO_AREA_SE:
        return (f"{PRECISION} the wall's area is uncertain by {area_se:.0%} (one standard error) in the speckle; "
                f"{ECHO_FAINT_ADVICE}")
    return ""


def suspicion(result: RingResult, lines: Lines, placed: RingEstimate, radius: float,
              frame: np.ndarray, unsettled: float = 0.0, rays: bool = True) -> str:
    """Why the result is not a plausible ring, or "" when it is: the check that failed, what it
    found, and what the user can do. ``rays`` (not in B-mode): compare the contours with the edges
    placed along rays, and look for gaps in the wall. In B-mode the rays' edges are the log
    picture's slopes, which lie off the boundaries, and the wall's speckle leaves sectors without
    contrast in any wall; the wall's echo is checked instead (``echo_suspicion``)."""
    if lines.outer is None:
        return f"level set: no closed outer contour; {RADIUS_ADVICE}"
    if lines.inner is None:
        return f"level set: no lumen, the inner contour vanished; {LUMEN_ADVICE}"
    if lines.pieces:
        return f"level set: fragmented wall, {lines.pieces} more closed contour(s) besides the ring's two; {OPEN_ADVICE}"
    if lines.touches_border:
        return f"level set: the ring touches the border of the level-set window; {RADIUS_ADVICE}"
    assert result.center is not None and result.thickness is not None
    assert result.outer_radius is not None and result.inner_radius is not None
    drift = float(np.hypot(result.center[0] - placed.center[0], result.center[1] - placed.center[1]))
    if drift > max(result.thickness, 1.0):
        return (f"centre: it moved {drift:.1f} px from where the ring was placed, more than the wall "
                f"({result.thickness:.1f} px); {CENTRE_ADVICE}")
    if unsettled > UNSETTLED:
        return (f"rounds: the centre still moved by over {UNSETTLED:g} px in the last level_set run, so it has "
                f"not settled on one ring; {CENTRE_ADVICE}")
    for name, found, placed_at, advice in (("outer", result.outer_radius, placed.outer_radius, RADIUS_ADVICE),
                                           ("inner", result.inner_radius, placed.inner_radius, LUMEN_ADVICE)):
        if rays and abs(found - placed_at) > max(DISAGREEMENT, 0.1 * placed.outer_radius):
            return (f"rays: the {name} contour (radius {found:.1f} px) disagrees with the {name} edge found "
                    f"along rays from the centre ({placed_at:.1f} px); {advice}")
    return ring_suspicion(result, frame, placed.polarity, rays, radius)


def ring_suspicion(result: RingResult, frame: np.ndarray, polarity: float, rays: bool = True,
                   radius: Optional[float] = None) -> str:
    """The checks of the contours themselves, whichever way they were found: their support, the
    ring's size against the circle's ``radius`` (when given), the wall's precision and contrast,
    and (``rays``) gaps in it."""
    assert result.outer_radius is not None and result.thickness is not None
    for name, support in (("outer", result.outer_support), ("inner", result.inner_support)):
        if support is not None and support < MIN_SUPPORT:
            return f"edge support: the image shows a clear edge under only {support:.0%} of the {name} contour; {FAINT_ADVICE}"
    ratio = result.outer_radius / radius if radius is not None else 1.0
    if not SIZE_RANGE[0] <= ratio <= SIZE_RANGE[1]:
        return (f"size: the ring's outer radius ({result.outer_radius:.1f} px) is {ratio:.2f} times the circle's, "
                f"which should be 0.8 to 1.3 times the ring's; {RADIUS_ADVICE}")
    if result.thickness <= 0.5:
        return f"wall: thinner than half a pixel; {LUMEN_ADVICE}"
    area_se = wall_area_se(result)
    if area_se > MAX_AREA_SE:
        return (f"{PRECISION} the wall's area is uncertain by {area_se:.0%} (one standard error), so its edges "
                f"are lost in the noise; {FAINT_ADVICE}")
    outside, contrast = ring_contrasts(frame, result, polarity)
    if not outside > 0:
        return f"wall contrast: the wall found does not stand out from the image just outside it; {RADIUS_ADVICE}"
    if contrast < LUMEN_CONTRAST:
        return (f"lumen contrast: the lumen differs from the wall by {max(contrast, 0.0):.0%} of the wall's own "
                f"contrast, so there may be no lumen; {LUMEN_ADVICE}")
    gap = wall_gap(frame, result, polarity) if rays else 0.0
    if gap >= MAX_GAP:
        return f"wall contrast: fragmented wall, no wall stands out over {gap:.0f} degrees of the ring; {OPEN_ADVICE}"
    return ""


def imprecise_only(result: RingResult) -> bool:
    """Whether a ring was found whose only failing check is its precision: the wall's area uncertain
    in the noise or the speckle (the checks before it passed)."""
    return (result.status == "suspect" and result.reason.startswith(PRECISION)
            and result.outer_contour is not None and result.inner_contour is not None)


#: A followed ring is measured again in full when its centre lands farther than FOLLOW_JUMP pixels
#: (or half the wall) from where the frames' move put it, or when a radius changed by more than
#: FOLLOW_RESIZE of itself (or a pixel and a half) since the last frame: a vessel's pulse changes its
#: lumen by a few per cent a frame at video rates.
FOLLOW_JUMP = 1.5
FOLLOW_RESIZE = 0.1


def follow_suspicion(result: RingResult, previous: RingResult, predicted: Point) -> str:
    """Why a ring followed from ``previous`` to the centre ``predicted`` is not the same ring, or ""."""
    assert result.center is not None and result.thickness is not None
    jump = float(np.hypot(result.center[0] - predicted[0], result.center[1] - predicted[1]))
    if jump > max(FOLLOW_JUMP, 0.5 * result.thickness):
        return f"following: the ring landed {jump:.1f} px from where the frame's move put it"
    for name, now, before in (("outer", result.outer_radius, previous.outer_radius),
                              ("inner", result.inner_radius, previous.inner_radius)):
        assert now is not None and before is not None
        if abs(now - before) > max(1.5, FOLLOW_RESIZE * before):
            return f"following: the {name} radius changed from {before:.1f} to {now:.1f} px in one frame"
    return ""
