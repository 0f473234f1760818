"""B-mode frames: the dynamic range read off the speckle, and edges where the echo's intensity is
half-way between the two sides' levels, not where the log picture puts them."""
import numpy as np
import pytest

from bmode_frames import bmode_frame
from qelto_tools import measure_ring, track_ring
from qelto_tools.ring.bmode import Echo, grey_scale

SMALL = dict(shape=(120, 120), center=(60.4, 59.7), outer=29.0, inner=21.0, wall=8.0)


def _frame(seed, **changes):
    return bmode_frame(seed, **{**SMALL, **changes})


def _simulated():
    """The benchmark's simulation module (benchmarks/bmode.py), for its stored frames."""
    import pathlib
    import sys

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks"))
    import bmode

    return bmode


def _echo(frame, dynamic_range=None):
    """The frame's echo, read off it (or with its dynamic range), and its intensity."""
    echo = Echo.of(frame.astype(float), grey_scale(frame), dynamic_range)
    return echo, echo.intensity(frame.astype(float))


def _measure(frame, truth, **options):
    return measure_ring(frame, (truth[0] + 2.0, truth[1] - 1.0), 1.1 * truth[2], **options)


@pytest.mark.parametrize("seed, dynamic_range", [(0, 50.0), (1, 50.0), (2, 40.0)])
def test_the_edges_lie_where_the_tissue_changes(seed, dynamic_range):
    frame, truth = _frame(seed, dynamic_range=dynamic_range)
    ring = _measure(frame, truth, modality="bmode")
    assert ring.status == "ok", ring.reason
    assert abs(ring.outer_radius - truth[2]) <= 0.8
    assert abs(ring.inner_radius - truth[3]) <= 0.8
    assert np.hypot(ring.center[0] - truth[0], ring.center[1] - truth[1]) <= 1.0
    # The log picture's steepest slope lies well inside the dark lumen: the plain reading's wall is
    # far too thick on the same frame.
    plain = _measure(frame, truth)
    assert plain.inner_radius < truth[3] - 1.2
    assert plain.thickness - truth[2] + truth[3] > ring.thickness - truth[2] + truth[3] + 1.0


@pytest.mark.parametrize("dynamic_range", [40.0, 55.0, 70.0])
def test_the_dynamic_range_is_read_off_the_speckle(dynamic_range):
    frame, truth = _frame(3, dynamic_range=dynamic_range)
    echo = Echo.of(frame.astype(float), grey_scale(frame), None)
    assert abs(echo.dynamic_range - dynamic_range) <= 0.1 * dynamic_range
    assert 0 < echo.dynamic_range_se < 0.1 * dynamic_range
    given = _measure(frame, truth, modality="bmode", dynamic_range=dynamic_range)
    assert (given.modality, given.dynamic_range, given.dynamic_range_se) == ("bmode", dynamic_range, 0.0)


@pytest.mark.parametrize("frame_of", [
    # A grain of 4 x 8 px (finer pixels, a lower frequency): tiles of 16 px hold 7 grains, spread
    # less than the speckle and read the range 1.4 to 1.5 times too high.
    lambda dr: bmode_frame(0, shape=(300, 300), center=(150.6, 149.2), outer=68.0, inner=54.0, psf=(3.0, 6.0),
                           dynamic_range=dr)[0],
    # A stored simulated frame interpolated onto a grid 3 times as fine, as a display may: 1.6 to 1.7
    # times. The interpolation itself lowers the levels' spread, so some of it stays.
    lambda dr: _interpolated(dr, 3),
], ids=["long grain", "interpolated"])
@pytest.mark.parametrize("dynamic_range", [40.0, 60.0])
def test_the_dynamic_range_is_read_off_a_long_grain_on_tiles_that_hold_enough_of_it(frame_of, dynamic_range):
    frame = frame_of(dynamic_range)
    ratio = Echo.of(frame.astype(float), grey_scale(frame), None).dynamic_range / dynamic_range
    assert 0.9 <= ratio <= 1.3


def _interpolated(dynamic_range, factor):
    """A stored frame of the round family, its grey levels mapped onto ``dynamic_range`` and
    interpolated (bilinear) onto a grid ``factor`` times as fine."""
    from scipy.ndimage import zoom

    case = _round_frame()
    db = case.image * (case.tags["dynamic_range_db"] / 255.0) - case.tags["dynamic_range_db"]
    grey = np.clip(np.round(255.0 * (db + dynamic_range) / dynamic_range), 0, 255)
    return zoom(grey, factor, order=1)


def test_a_dynamic_range_off_by_ten_db_moves_the_edges_little():
    frame, truth = _frame(1)
    radii = [(ring.outer_radius, ring.inner_radius)
             for ring in (_measure(frame, truth, modality="bmode", dynamic_range=50.0 + d) for d in (-10.0, 0.0, 10.0))]
    assert np.abs(np.subtract(radii, radii[1])).max() <= 0.4


def test_a_ring_without_a_wall_is_never_ok():
    # Tissue right up to the lumen: the lumen's edge is the only one, and must not be taken for the
    # outer edge of a wall.
    frame, truth = _frame(4, wall=1.0)
    ring = _measure(frame, truth, modality="bmode")
    assert ring.status == "suspect"


def test_a_frame_without_speckle_needs_its_dynamic_range():
    frame = np.full((96, 96), 120, np.uint8)
    frame[30:66, 30:66] = 20
    with pytest.raises(ValueError, match="dynamic_range"):
        measure_ring(frame, (48, 48), 20, modality="bmode")


@pytest.mark.parametrize("dynamic_range", [None, 50.0])
def test_non_finite_grey_levels_are_refused(dynamic_range):
    frame, truth = _frame(5)
    frame = frame.astype(float)
    frame[3, 4] = np.nan
    with pytest.raises(ValueError, match="finite"):
        _measure(frame, truth, modality="bmode", dynamic_range=dynamic_range)


@pytest.mark.parametrize("frame, scale", [
    (np.array([[0, 200]], np.uint8), (0.0, 255.0)),
    (np.array([[0, 3000]], np.uint16), (0.0, 4095.0)),
    (np.array([[0, 40000]], np.uint16), (0.0, 65535.0)),
    (np.array([[0.0, 0.5]]), (0.0, 1.0)),
    (np.array([[0.0, 180.0]]), (0.0, 255.0)),
    (np.array([[-60.0, -2.0]]), (-60.0, -2.0)),       # dB below a reference
    (np.array([[-600, 0]], np.int16), (-600.0, 0.0)),  # tenths of a dB below the peak
])
def test_the_grey_scale_the_dynamic_range_spans(frame, scale):
    assert grey_scale(frame) == scale


@pytest.mark.parametrize("dynamic_range", [None, "true"])
def test_a_frame_in_db_below_its_peak_is_measured_as_its_8_bit_form(dynamic_range):
    # 20 log10 of the envelope over its peak, clipped at minus the range, as research pipelines
    # write it: a simulated frame, whose brightest echoes and deepest nulls reach both ends.
    case = _round_frame()
    db = case.tags["dynamic_range_db"]
    in_db = case.image.astype(float) * (db / 255.0) - db
    given = db if dynamic_range == "true" else None
    rings = [measure_ring(image, case.click_center, case.click_radius, modality="bmode", dynamic_range=given)
             for image in (case.image, in_db)]
    assert rings[0].status == rings[1].status == "ok", (rings[0].reason, rings[1].reason)
    assert rings[1].dynamic_range == pytest.approx(rings[0].dynamic_range, rel=1e-9)
    for name in ("center", "outer_radius", "inner_radius"):
        assert np.allclose(getattr(rings[1], name), getattr(rings[0], name), atol=1e-6), name


def test_a_constant_frame_below_zero_is_refused():
    with pytest.raises(ValueError, match="more than one level"):
        measure_ring(np.full((64, 64), -20.0), (32, 32), 12, modality="bmode", dynamic_range=50.0)


def test_the_lumen_centre_comes_back_from_a_line_started_off_it():
    # The lines start a pixel off the true centre, each frame in another direction; the lumen's
    # sharp step, matched in the intensity, places its centre to a third of a pixel typically.
    from qelto_tools.ring.bmode import settle_wall
    from qelto_tools.ring.geometry import area_centroid

    errors = []
    for seed in range(8):
        frame, truth = bmode_frame(seed, **{key: value for key, value in SMALL.items() if key != "wall"})
        echo, intensity = _echo(frame, 50.0)
        start = (truth[0] + np.sin(seed), truth[1] + np.cos(seed))
        fit = settle_wall(intensity, (0.0, 0.0), start, np.array([truth[3], 0, 0, 0, 0.0]),
                          np.array([truth[2], 0, 0, 0, 0.0]), echo.grain)
        assert fit is not None
        _, found = area_centroid(fit.inner)
        errors.append(np.hypot(found[0] - truth[0], found[1] - truth[1]))
    assert np.median(errors) <= 0.38 and max(errors) <= 1.0, np.round(errors, 2)


def test_a_moving_vessel_is_followed_with_its_speckle():
    # The tissue and its speckle move with the vessel: windows of one larger frame, 1 px a frame.
    big, truth = bmode_frame(4, shape=(150, 150), center=(75.4, 74.7), outer=29.0, inner=21.0, wall=8.0)
    offsets = [(k, (k * 2) // 3) for k in range(6)]
    frames = [big[r:r + 120, c:c + 120] for r, c in offsets]
    centers = [(truth[0] - r, truth[1] - c) for r, c in offsets]
    rings = list(track_ring(frames, (centers[0][0] + 2.0, centers[0][1] - 1.0), 1.1 * truth[2], modality="bmode"))
    assert [r.status for r in rings] == ["ok"] * len(frames), [r.reason for r in rings]
    assert [r.contours for r in rings] == ["refined"] + ["followed"] * (len(frames) - 1)
    assert all(r.modality == "bmode" and r.dynamic_range == rings[0].dynamic_range for r in rings)
    for ring, center in zip(rings, centers):
        assert np.hypot(ring.center[0] - center[0], ring.center[1] - center[1]) <= 1.0
        assert abs(ring.outer_radius - truth[2]) <= 0.8 and abs(ring.inner_radius - truth[3]) <= 0.8
    # The moves are the windows' (the speckle moved whole), to within the fits' noise.
    moves = np.array([r.move for r in rings[1:]])
    np.testing.assert_allclose(moves, -np.diff(np.array(offsets, float), axis=0), atol=0.5)


def test_a_frame_followed_onto_itself_keeps_its_radii():
    # The first frame of a stored simulated sequence (benchmarks/bmode.py), whose fit drops a
    # 1.6 px eccentricity of the wall as noise. Started from those cleared lines, the moves swung
    # back towards the eccentric wall and took the outer radius 0.3 px out with them.
    bmode = _simulated()

    from qelto_tools import follow_ring

    frame = bmode.sequences(bmode.DATA / "bmode-sequences-seed0.npz")[0].frames[0]
    ring = measure_ring(frame, (84.7, 80.5), 31.7, modality="bmode")
    again = follow_ring(frame, frame, ring, modality="bmode")
    assert ring.ok and again.contours == "followed"
    assert abs(again.outer_radius - ring.outer_radius) < 0.1 and abs(again.inner_radius - ring.inner_radius) < 0.1


def test_a_followed_wall_keeps_its_eccentricity():
    # Eight frames of a stored simulated loop (benchmarks/bmode.py) of a round vessel sweeping
    # 1.9 px a frame through tissue whose echo varies in bands. Each followed frame moved the outer
    # line's centre a little towards where a band puts the wall's half-way point, and it kept what
    # it got: by the fourth frame the outer contour's centre stood 1.9 px off, and 3 px by the eighth.
    bmode = _simulated()

    loop = bmode.sequences(bmode.DATA / "bmode-loops-seed2.npz")[1]
    start = loop.truth(8)
    rings = list(track_ring(loop.frames[8:16], start.center, 1.05 * start.outer_radius, modality="bmode"))
    assert [r.contours for r in rings] == ["refined"] + ["followed"] * 7
    errors = [np.hypot(*np.subtract(r.center, loop.truth(8 + k).center)) for k, r in enumerate(rings)]
    assert max(errors) < 0.6, np.round(errors, 2)


def test_a_wall_is_eccentric_only_where_both_fits_find_it():
    # The first frame of the same loop: the second fit, started a tenth of a pixel from the first,
    # settled the outer line on a band 3 px below the lumen's centre and called the round wall
    # eccentric; its followed frames then held that eccentricity.
    bmode = _simulated()

    loop = bmode.sequences(bmode.DATA / "bmode-loops-seed2.npz")[1]
    rings = list(track_ring(loop.frames[:5], loop.click_center, loop.click_radius, modality="bmode"))
    assert [r.contours for r in rings] == ["refined"] + ["followed"] * 4
    errors = [np.hypot(*np.subtract(r.center, loop.truth(k).center)) for k, r in enumerate(rings)]
    assert max(errors) < 0.6, np.round(errors, 2)
    assert all(np.allclose(r.center, r.lumen_center, atol=0.05) for r in rings)


def test_an_outer_edge_inside_the_wall_is_not_ok():
    # An outer line held 4 px inside a thick bright wall (no half-way moves): the "tissue" just
    # beyond it is the wall's own echo, several times the tissue farther out.
    from qelto_tools.ring.bmode import settle_wall
    from qelto_tools.ring.checks import echo_suspicion
    from qelto_tools.ring.result import RingResult

    frame, (row, col, outer, inner) = bmode_frame(0, outer=36.0, inner=24.0, wall=4.0)
    echo, intensity = _echo(frame)
    for outer_line, inside in ((outer, False), (outer - 4.0, True)):
        fit = settle_wall(intensity, (0.0, 0.0), (row, col), np.array([inner, 0, 0, 0, 0.0]),
                          np.array([outer_line, 0, 0, 0, 0.0]), echo.grain, passes=0, center_passes=0)
        assert echo_suspicion(fit, RingResult()).startswith("outer edge") == inside


@pytest.mark.parametrize("offset, flagged", [(0.5, False), (3.0, True)])
def test_a_lumen_whose_two_centres_disagree_is_not_ok(offset, flagged):
    # The lumen's line held `offset` px across the beam from the lumen (no half-way moves): the log
    # step brings it back within 1.5 px, or says that the two readings of the centre part.
    from qelto_tools.ring.bmode import settle_wall
    from qelto_tools.ring.checks import echo_suspicion
    from qelto_tools.ring.result import RingResult

    frame, (row, col, outer, inner) = bmode_frame(0, outer=36.0, inner=26.0, wall=3.0)
    echo, intensity = _echo(frame)
    fit = settle_wall(intensity, (0.0, 0.0), (row, col + offset), np.array([inner, 0, 0, 0, 0.0]),
                      np.array([outer, 0, 0, 0, 0.0]), echo.grain, passes=0)
    assert echo_suspicion(fit, RingResult()).startswith("lumen centre") == flagged
    if not flagged:
        assert abs(offset + fit.coef_in[1]) < 0.3   # the lumen's centre across the beam, once its step is matched


@pytest.mark.parametrize("across", [True, False])
def test_two_matches_of_the_lumen_step_land_where_the_matching_settles(across):
    # A followed frame matches the lumen's step twice. The template's slope once broke down at the
    # windows' ends, and two matches stopped 0.17 to 0.42 px short of where twenty put the line.
    from qelto_tools.ring.bmode import settle_wall

    for seed in range(3):
        frame, (row, col, outer, inner) = bmode_frame(seed, outer=36.0, inner=26.0, wall=3.0)
        echo, intensity = _echo(frame)
        start = (row, col + 0.5) if across else (row + 0.5, col)
        ends = [settle_wall(intensity, (0.0, 0.0), start, np.array([inner, 0, 0, 0, 0.0]),
                            np.array([outer, 0, 0, 0, 0.0]), echo.grain, passes=0, center_passes=matches).coef_in[1:3]
                for matches in (2, 20)]
        assert np.abs(ends[0] - ends[1]).max() < 0.1, (seed, ends)


def test_a_followed_ring_is_not_traded_for_a_full_measurement_that_fails_its_checks(monkeypatch):
    # A stored 5 MHz one-wave sequence: frame 12, followed, is suspect only for its wall's uncertain
    # area; measured in full, its lumen lands 3.3 px off and fails the centres' check. The track
    # keeps the followed ring (still suspect) and follows on from it. The full measurement starts
    # from the prediction only (the other starts are for a lost ring): two in all, with frame 0's.
    import math

    import qelto_tools.tracking as tracking

    starts = []
    measured = tracking.measured

    def counted(frame, start, *rest):
        starts.append(start)
        return measured(frame, start, *rest)

    monkeypatch.setattr(tracking, "measured", counted)
    bmode = _simulated()
    sequence = bmode.sequences(bmode.DATA / "bmode-sequences-seed0.npz")[1]
    rings = list(track_ring(sequence.frames, sequence.click_center, sequence.click_radius, modality="bmode"))
    assert [r.contours for r in rings[1:]] == ["followed"] * (len(rings) - 1)
    assert max(math.dist(r.center, sequence.truth(k).center) for k, r in enumerate(rings)) < 1.0
    assert len(starts) == 2


def test_the_outer_line_starts_where_the_wall_ends_not_where_its_echo_first_fades():
    # Frames of a simulated one-wave loop (benchmarks/bmode.py). Started where the ring-averaged echo
    # first fell half-way from the wall's peak, the fit settled 4 px inside the wall of frame 3.
    import math

    bmode = _simulated()

    loop = bmode.sequences(bmode.DATA / "bmode-loops-seed1.npz")[1]
    for k in (3, 12, 72):
        truth = loop.truth(k)
        ring = measure_ring(loop.frames[k], truth.center, truth.outer_radius, modality="bmode")
        assert ring.ok and math.isclose(ring.outer_radius, truth.outer_radius, abs_tol=0.8)


def test_an_outer_edge_that_strays_on_part_of_the_ring_is_not_ok():
    # A stored simulated frame on which the outer edge settles up to 4 px inside the wall on one
    # side: the wall's echo steps down there at too few of the sectors.
    bmode = _simulated()

    case = next(c for c in bmode.cases(bmode.DATA / "bmode-seed0.npz") if c.name.startswith("bmode-round-s0-03"))
    ring = measure_ring(case.image, case.click_center, case.click_radius, modality="bmode")
    wall = ring.labels == 1
    dice = 2 * np.count_nonzero(wall & case.truth.wall) / (np.count_nonzero(wall) + np.count_nonzero(case.truth.wall))
    assert dice < 0.9 and ring.status == "suspect" and ring.reason.startswith("edge support")


@pytest.mark.parametrize("seed", [0, 2])
def test_a_vessel_sampled_twice_as_finely_is_fitted_on_blocks_in_frame_coordinates(seed):
    # The same vessel and point spread at half the pixel size: the fit runs on 2 x 2 blocks, and
    # its lines come back to the frame's pixels (a slip in that mapping moves them by a pixel or more).
    from qelto_tools.ring.bmode import fit_block

    frame, (row, col, outer, inner) = bmode_frame(seed=seed, shape=(300, 300), center=(150.6, 149.2),
                                                  outer=68.0, inner=54.0, psf=(2.0, 4.0))
    echo = Echo.of(frame.astype(float), grey_scale(frame), None, ((row, col), outer))
    assert fit_block(outer, echo.grain) == 2
    ring = measure_ring(frame, (row + 6, col - 4), 66.0, modality="bmode")
    assert np.hypot(ring.lumen_center[0] - row, ring.lumen_center[1] - col) < 0.8
    assert abs(ring.outer_radius - outer) < 1.2 and abs(ring.inner_radius - inner) < 1.2


@pytest.mark.parametrize("name", ["bmode-round-s0-00", "bmode-vein-s0-00", "bmode-vein-s0-02"])
def test_a_vessel_sampled_at_twice_the_pixel_size_is_fitted_on_a_finer_grid(name):
    # Every other row and column of a stored frame, as a video capture at 0.2 mm keeps them: the ring
    # is too small for the fit's own lengths, whose outer line strayed pixels out into the tissue
    # (vein-s0-02: 4.8 px too thick, and ok). On a grid twice as fine it keeps to the wall.
    from qelto_tools.ring.bmode import fit_block

    case = next(c for c in _simulated().cases(_simulated().DATA / "bmode-seed0.npz") if c.name.startswith(name))
    frame, truth = case.image[::2, ::2], case.truth
    center = (case.click_center[0] / 2, case.click_center[1] / 2)
    ring = measure_ring(frame, center, case.click_radius / 2, modality="bmode")
    assert fit_block(ring.outer_radius, (1.0, 2.0)) == 0.5
    assert abs(ring.thickness - truth.thickness / 2) <= 0.6
    assert np.hypot(ring.center[0] - truth.center[0] / 2, ring.center[1] - truth.center[1] / 2) <= 0.5
    assert abs(ring.inner_radius - truth.inner_radius / 2) <= 0.5


@pytest.mark.parametrize("seed, changes", [(2, dict(wall=2.0, psf=(1.5, 3.0))), (6, dict(wall=1.5)),
                                           (8, dict(wall=1.5))])
def test_the_half_way_moves_settle(seed, changes):
    # On these weak or blurred walls the half-way point, read through the speckle, is a rough
    # function of where the lines lie: moves that never shrink swing about it (by up to 3 px here),
    # and the lines end wherever the passes run out. More passes must not move settled lines.
    from qelto_tools.ring.bmode import settle_wall

    frame, (row, col, outer, inner) = bmode_frame(seed, **changes)
    echo, intensity = _echo(frame)
    start_in, start_out = np.zeros(5), np.zeros(5)
    start_in[0], start_out[0] = inner - 1.0, outer + 1.5
    lines = [settle_wall(intensity, (0.0, 0.0), (row + 0.7, col - 0.5), start_in, start_out, echo.grain, passes=passes)
             for passes in (12, 40)]
    for settled, longer in zip(*[(fit.outer, fit.inner) for fit in lines]):
        assert np.abs(settled - longer).max() < 0.1


def _round_frame():
    """A stored simulated frame of the round family: its raw speckle, its truth and its range."""
    return [case for case in _simulated().cases(_simulated().DATA / "bmode-seed0.npz")
            if case.tags["family"] == "round"][0]


@pytest.mark.parametrize("name, smoothing, given, smoothed, followed", [
    ("bmode-round-s0-00", None, False, False, True),      # raw speckle: its spread gives the range
    ("bmode-round-s0-00", "median", False, True, True),   # a scanner's speckle reduction: the range corrected, but rough
    ("bmode-round-s0-00", "box", False, True, True),      # ... a filter the correction was not fitted on
    ("bmode-vein-s0-01", "median", False, True, False),   # ... named too where the wall's area is found uncertain first
    ("bmode-round-s0-00", "median", True, False, True),   # ... unless the range is given
])
def test_a_range_read_off_smoothed_speckle_is_not_relied_on(name, smoothing, given, smoothed, followed):
    from scipy.ndimage import median_filter, uniform_filter

    from qelto_tools import follow_ring
    from qelto_tools.ring.checks import imprecise_only

    case = next(c for c in _simulated().cases(_simulated().DATA / "bmode-seed0.npz") if c.name.startswith(name))
    frame = {None: lambda f: f, "median": lambda f: median_filter(f, 3),
             "box": lambda f: np.round(uniform_filter(f.astype(float), 3)).astype(np.uint8)}[smoothing](case.image)
    dynamic_range = case.tags["dynamic_range_db"] if given else None
    ring = measure_ring(frame, case.click_center, case.click_radius, modality="bmode", dynamic_range=dynamic_range)
    assert ("smoothed" in ring.reason) == smoothed, ring.reason
    assert ring.ok != smoothed
    # Only the precision is in doubt, so a loop is still followed.
    assert not smoothed or imprecise_only(ring)
    if smoothed:
        # Read off the smoothed spread as it is, the range came out 1.7 to 1.8 times too high and
        # the wall 1.2 to 1.4 px too thin; corrected for the smoothing:
        assert abs(ring.dynamic_range - case.tags["dynamic_range_db"]) <= 2.0 * ring.dynamic_range_se
        assert abs(ring.thickness - case.truth.thickness) <= 0.9
    if followed:
        # A followed frame keeps the range read off the first one, and its doubt.
        again = follow_ring(frame, frame, ring, modality="bmode", dynamic_range=dynamic_range)
        assert ("smoothed" in again.reason) == smoothed and again.ok != smoothed, again.reason


def test_a_ring_measured_plain_is_followed_in_b_mode_with_the_range_read_off_the_frame():
    from qelto_tools import follow_ring

    case = _round_frame()
    plain = measure_ring(case.image, case.click_center, case.click_radius)
    assert plain.dynamic_range is None
    plain.status, plain.reason = "ok", ""  # as a caller that checked it by eye would pass it on
    followed = follow_ring(case.image, case.image, plain, modality="bmode")
    assert followed.dynamic_range == pytest.approx(case.tags["dynamic_range_db"], rel=0.1)
    assert followed.dynamic_range_se > 0


@pytest.mark.parametrize("stored, given, disagrees", [
    ("8-bit", True, False),
    ("10-bit in 16", True, True),    # read on the 12-bit scale: a quarter of the dB per grey level
    ("10-bit in 16", False, False),  # the range read off the speckle fits any scale
    ("float dB", True, True),        # already in dB (0..range), read on the 0..255 scale
])
def test_a_given_range_far_off_the_speckle_s_reading_is_named(stored, given, disagrees):
    from qelto_tools import follow_ring

    case = _round_frame()
    db = case.tags["dynamic_range_db"]
    frame = {"8-bit": case.image, "10-bit in 16": case.image.astype(np.uint16) * 4,
             "float dB": case.image * (db / 255.0)}[stored]
    dynamic_range = db if given else None
    ring = measure_ring(frame, case.click_center, case.click_radius, modality="bmode", dynamic_range=dynamic_range)
    assert ring.reason.startswith("dynamic range:") == disagrees, ring.reason
    assert ring.ok != disagrees, ring.reason
    if not disagrees:
        again = follow_ring(frame, frame, ring, modality="bmode", dynamic_range=dynamic_range)
        assert again.ok, again.reason


@pytest.mark.parametrize("levels, given, named", [
    ("dB", None, False),
    ("envelope", None, True),             # the echo's envelope itself, skewed up where its log is skewed down
    ("envelope", 50.0, True),             # ... whatever range is given
    ("envelope in 16 bits", None, True),
    ("intensity", None, True),
])
def test_a_frame_of_the_echo_itself_not_its_log_is_named(levels, given, named):
    case = _round_frame()
    db = case.image * (case.tags["dynamic_range_db"] / 255.0) - case.tags["dynamic_range_db"]
    frame = {"dB": case.image, "envelope": 10.0 ** (db / 20.0), "intensity": 10.0 ** (db / 10.0),
             "envelope in 16 bits": np.round(65535 * 10.0 ** (db / 20.0)).astype(np.uint16)}[levels]
    ring = measure_ring(frame, case.click_center, case.click_radius, modality="bmode", dynamic_range=given)
    assert ring.reason.startswith("grey levels:") == named, ring.reason
    assert ring.ok != named
    assert not named or ("10 log10" in ring.reason and "modality plain" in ring.reason)


def _case(name):
    return next(c for c in _simulated().cases(_simulated().DATA / "bmode-seed0.npz") if c.name.startswith(name))


@pytest.mark.parametrize("name, side, outer_error", [
    ("bmode-deep-s0-00", "left", 0.6),    # read as tissue without echo, the margin pulled the outer edge out: ok, 2.1 px
    ("bmode-round-s0-01", "right", 1.5),  # ... ok, 1.3 px; as near the frame's own edge, its precision is in doubt
])
def test_a_black_margin_beside_the_wall_is_read_as_the_image_s_edge(name, side, outer_error):
    # The frame blackened from 0.15 of the radius beyond the outer wall on, as the margin about a
    # scanner's image or a sector's edge.
    from qelto_tools import follow_ring

    case = _case(name)
    (row, col), radius = case.truth.center, case.truth.outer_radius
    frame = case.image.copy()
    columns = np.arange(frame.shape[1])
    frame[:, columns < col - 1.15 * radius if side == "left" else columns > col + 1.15 * radius] = 0
    ring = measure_ring(frame, case.click_center, case.click_radius, modality="bmode")
    assert ring.ok or ring.reason.startswith("precision:"), ring.reason
    assert abs(ring.outer_radius - radius) <= outer_error and (outer_error < 1.0 or not ring.ok)
    assert abs(ring.inner_radius - case.truth.inner_radius) <= 0.5
    again = follow_ring(frame, frame, ring, modality="bmode")
    assert abs(again.outer_radius - ring.outer_radius) <= 0.3


def test_only_black_beyond_the_ring_that_reaches_the_image_s_edge_is_a_margin():
    from qelto_tools.ring.bmode import without_margins

    case = _round_frame()
    frame = case.image.astype(float)
    echo = Echo.of(frame, grey_scale(case.image), None)
    ring = (case.click_center, case.click_radius)
    assert without_margins(frame, echo.scale, echo.grain, *ring) is frame  # raw speckle: nulls, no margin
    dark_lumen = np.where(case.truth.lumen, 0.0, frame)                    # a lumen without clutter ...
    assert without_margins(dark_lumen, echo.scale, echo.grain, *ring) is dark_lumen
    cut = dark_lumen[:, int(case.truth.lumen_center[1]):]                  # ... cut by the frame's edge
    assert without_margins(cut, echo.scale, echo.grain, (ring[0][0], ring[0][1] - int(case.truth.lumen_center[1])),
                           ring[1]) is cut
    shadow = dark_lumen.copy()                                             # ... or joined to it by a shadow
    shadow[int(case.truth.lumen_center[0]):, int(case.truth.lumen_center[1]) - 4:int(case.truth.lumen_center[1]) + 5] = 0
    assert without_margins(shadow, echo.scale, echo.grain, *ring) is shadow
    margin = frame.copy()
    margin[:, :12] = 0.0
    filled = without_margins(margin, echo.scale, echo.grain, *ring)
    np.testing.assert_array_equal(filled[:, 12:], frame[:, 12:])
    np.testing.assert_array_equal(filled[:, :12], frame[:, 24:12:-1])  # the image mirrored about its first column


def _with_gain(frames, db, dynamic_range):
    """8-bit frames as ``db`` more gain leaves them: their grey levels raised, clipped at 255."""
    return np.clip(frames.astype(int) + int(round(255 * db / dynamic_range)), 0, 255).astype(np.uint8)


def test_clipped_speckle_reads_its_mean():
    # Speckle of mean 1 clipped at 0.92: 40 % of it sits at the top, and the clipped mean reads 0.6.
    intensity = np.random.default_rng(0).exponential(1.0, (96, 96))
    top = 0.92
    frame = np.clip(np.round(255 + 255 / 50.0 * 10 * np.log10(intensity / top)), 0, 255)
    echo = Echo.of(frame, (0.0, 255.0), 50.0)
    assert echo.clipped == pytest.approx(0.4, abs=0.02)
    assert np.mean(echo.intensity(frame)) * top == pytest.approx(1.0, abs=0.04)


@pytest.mark.parametrize("db, filled", [
    (0.0, False),  # a scanner's own setting: 0.5 to 2 % of the pixels about the ring at the top
    (3.0, True),   # 3 dB more gain: about 5 %
])
def test_only_a_frame_clipped_beyond_a_scanner_s_own_setting_is_filled(db, filled):
    case = _round_frame()
    frame = _with_gain(case.image, db, case.tags["dynamic_range_db"]).astype(float)
    echo = Echo.of(frame, grey_scale(case.image), None, (case.click_center, case.click_radius))
    assert (echo.intensity(frame).max() > 1.0) == filled


@pytest.mark.parametrize("storage", ["12 bits in uint16", "float in 0..1", "dB below the peak"])
def test_a_clipped_wall_is_filled_whatever_the_grey_scale(storage):
    case = _case("bmode-round-s0-01")
    dynamic_range = case.tags["dynamic_range_db"]
    frame = _with_gain(case.image, 6.0, dynamic_range)
    stored = {"12 bits in uint16": np.round(frame * (4095 / 255)).astype(np.uint16),
              "float in 0..1": frame / 255.0,
              "dB below the peak": frame * (dynamic_range / 255) - dynamic_range}[storage]
    ring = measure_ring(stored, case.click_center, case.click_radius, modality="bmode")
    assert ring.ok, ring.reason
    assert abs(ring.thickness - case.truth.thickness) <= 0.4


@pytest.mark.parametrize("name, thickness_error", [
    ("bmode-round-s0-01", 0.4),      # 43 % of the wall clipped: suspect as a weak wall, 1.7 px too thick
    ("bmode-round-s0-03", 0.4),      # ... suspect as a weak wall, 1.7 px too thick
    ("bmode-eccentric-s0-01", 0.6),  # ... ok, 1.8 px too thick
])
def test_a_wall_clipped_by_a_gain_set_high_is_measured_from_its_speckle_below_the_top(name, thickness_error):
    case = _case(name)
    ring = measure_ring(_with_gain(case.image, 6.0, case.tags["dynamic_range_db"]), case.click_center, case.click_radius, modality="bmode")
    assert ring.ok, ring.reason
    assert abs(ring.thickness - case.truth.thickness) <= thickness_error
    assert abs(ring.inner_radius - case.truth.inner_radius) <= 0.4


@pytest.mark.parametrize("smoothing", [None, 3])
def test_a_wall_mostly_clipped_is_imprecise_and_followed(smoothing):
    from scipy.ndimage import median_filter

    from qelto_tools import follow_ring
    from qelto_tools.ring.checks import imprecise_only

    case = _case("bmode-round-s0-00")
    frame = _with_gain(case.image, 9.0, case.tags["dynamic_range_db"])  # 62 % of the wall at the top
    frame = frame if smoothing is None else median_filter(frame, smoothing)
    ring = measure_ring(frame, case.click_center, case.click_radius, modality="bmode")
    assert imprecise_only(ring) and "top of the grey scale" in ring.reason, ring.reason
    assert ("smoothed" in ring.reason) == (smoothing is not None)  # both doubts named where both hold
    again = follow_ring(frame, frame, ring, modality="bmode")
    assert again.contours == "followed" and "top of the grey scale" in again.reason, again.reason


@pytest.mark.parametrize("clipped, named", [(0.49, False), (0.51, True), (None, False)])
def test_a_wall_more_than_half_at_the_top_is_named(clipped, named):
    from qelto_tools.ring.checks import echo_reason

    case = _round_frame()
    frame = case.image.astype(float)
    echo = Echo.of(frame, grey_scale(case.image), None)
    labels = np.zeros(frame.shape, np.uint8)
    if clipped is not None:  # a wall of 1000 pixels, that share of them at 255
        labels[:10, :100] = 1
        frame[:10, :100] = np.where(np.arange(1000).reshape(10, 100) < clipped * 1000, 255.0, 100.0)
    assert ("top of the grey scale" in echo_reason("", echo, frame, labels)) == named


def test_a_loop_whose_gain_goes_up_is_still_followed():
    bmode = _simulated()
    seq = bmode.sequences(bmode.DATA / "bmode-loops-seed2.npz")[0]
    frames = seq.frames[:30].copy()
    frames[15:] = _with_gain(frames[15:], 6.0, seq.tags["dynamic_range_db"])
    rings = list(track_ring(frames, seq.click_center, seq.click_radius, modality="bmode"))
    assert all(r.ok for r in rings), [r.reason for r in rings if not r.ok]
    assert [r.contours for r in rings[1:]] == ["followed"] * 29  # before: measured in full from frame 15 on, suspect
    errors = [np.hypot(*np.subtract(r.center, c)) for r, c in zip(rings, seq.centers)]
    assert max(errors) <= 1.0
