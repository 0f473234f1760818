"""measure_ring and track_ring on ring phantoms with known truth: storage kinds, clicks, sequences,
border and size, honest status, and the command's outputs against the same truth."""
import math
import re

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("skimage")
tifffile = pytest.importorskip("tifffile")
Image = pytest.importorskip("PIL.Image")

from scipy.special import erf  # noqa: E402

from qelto_tools import GreyMap, ParameterError, as_grey, measure_ring, track_ring  # noqa: E402
from qelto_tools.cli import main  # noqa: E402
from qelto_tools.outputs import read_table  # noqa: E402

from bmode_frames import bmode_frame  # noqa: E402

CENTER, OUTER, INNER = (61.3, 66.6), 20.0, 12.5


def ring_frame(shape=(128, 128), center=CENTER, outer=OUTER, inner=INNER, wall=190.0, lumen=70.0,
               background=60.0, noise=12.0, seed=0, gap=None):
    """A ring on a 0..255 scale: edges blurred by about a pixel, a gentle background ripple, noise.
    ``gap``: (angle, width) in radians of a sector where the wall is missing."""
    rows, cols = np.indices(shape, dtype=float)
    r = np.hypot(rows - center[0], cols - center[1])
    inside = lambda radius: 0.5 * (1.0 - erf((r - radius) / math.sqrt(2.0)))  # noqa: E731
    ground_share, wall_share = 1.0 - inside(outer), inside(outer) - inside(inner)
    if gap is not None:
        # In the gap the background takes the wall's place.
        angle = np.angle(np.exp(1j * (np.arctan2(rows - center[0], cols - center[1]) - gap[0])))
        in_gap = np.abs(angle) < gap[1] / 2
        ground_share = np.where(in_gap, ground_share + wall_share, ground_share)
        wall_share = np.where(in_gap, 0.0, wall_share)
    ground = background + 8.0 * np.sin(cols / 13.0) * np.cos(rows / 17.0)
    image = ground * ground_share + wall * wall_share + lumen * inside(inner)
    image += np.random.default_rng(seed).normal(0.0, noise, shape)
    return np.clip(image, 0.0, 255.0)


def true_wall(shape=(128, 128), center=CENTER, outer=OUTER, inner=INNER):
    rows, cols = np.indices(shape)
    r = np.hypot(rows - center[0], cols - center[1])
    return (r <= outer) & (r > inner)


def dice(found, truth):
    return 2.0 * np.count_nonzero(found & truth) / (np.count_nonzero(found) + np.count_nonzero(truth))


def assert_found(result, center=CENTER, outer=OUTER, inner=INNER, shape=(128, 128), tolerance=0.3):
    assert result.status == "ok", result.reason
    assert math.dist(result.center, center) < tolerance
    assert abs(result.outer_radius - outer) < 0.5 and abs(result.inner_radius - inner) < 0.5
    assert dice(result.labels == 1, true_wall(shape, center, outer, inner)) > 0.93
    # The contours are closed polygons on the true circles, at sub-pixel precision.
    for polygon, radius in ((result.outer_contour, outer), (result.inner_contour, inner)):
        np.testing.assert_array_equal(polygon[0], polygon[-1])
        distance = np.hypot(polygon[:, 0] - center[0], polygon[:, 1] - center[1])
        assert np.abs(distance - radius).max() < 1.0 and abs(np.mean(distance) - radius) < 0.4


# --- storage kinds --------------------------------------------------------------------------------

BASE = ring_frame()
STORAGE = {
    "uint8": BASE.round().astype(np.uint8),
    "uint16, 12 bits": (BASE * (4095 / 255)).round().astype(np.uint16),
    "uint16, full range": (BASE * (65535 / 255)).round().astype(np.uint16),
    "int16 around zero": (BASE * 100 - 12000).round().astype(np.int16),
    "float 0..1": BASE / 255.0,
    "float32, any range": (BASE * 1e-3 - 7.0).astype(np.float32),
    "grey in three channels": np.repeat(BASE.round().astype(np.uint8)[..., None], 3, axis=2),
    "RGBA": np.dstack([BASE, BASE * 0.9, BASE * 0.8, np.full(BASE.shape, 255.0)]).round().astype(np.uint8),
}


@pytest.fixture(scope="module")
def by_storage():
    return {kind: measure_ring(image, (64, 64), 24) for kind, image in STORAGE.items()}


@pytest.mark.parametrize("kind", list(STORAGE))
def test_every_storage_kind_gives_the_same_ring(by_storage, kind):
    result = by_storage[kind]
    assert_found(result)
    reference = by_storage["uint8"]
    assert math.dist(result.center, reference.center) < 0.1
    assert abs(result.thickness - reference.thickness) < 0.1


def test_the_grey_column_says_what_was_done(by_storage):
    assert "three equal channels" in by_storage["grey in three channels"].grey
    assert "RGBA converted" in by_storage["RGBA"].grey
    assert "-> 0..200" in by_storage["float 0..1"].grey


def test_a_fixed_grey_range_and_values_as_stored():
    assert_found(measure_ring(STORAGE["uint16, 12 bits"], (64, 64), 24, grey="0:4095"))
    # Grey values already in level_set's range 0..200 can go as they are.
    as_stored = measure_ring((BASE * (200 / 255)).round(), (64, 64), 24, grey="none")
    assert_found(as_stored)
    assert as_stored.grey == "grey as stored"


@pytest.mark.parametrize("setting, message", [
    ("5:5", "LO < HI"), ("a:b", "auto"), ("1:nan", "finite"), ((3, 1), "LO < HI"),
])
def test_bad_grey_settings_are_refused(setting, message):
    with pytest.raises(ValueError, match=message):
        GreyMap.parse(setting)


@pytest.mark.parametrize("image, message", [
    (np.zeros((4, 4, 2)), "2-D"), (np.array([["a"]]), "element type"), (np.zeros(5), "2-D"),
])
def test_what_is_not_an_image_is_refused(image, message):
    with pytest.raises(ValueError, match=message):
        as_grey(image)


# --- clicks ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("offset, scale", [
    ((5.0, 0.0), 1.0), ((-3.5, 3.5), 0.8), ((0.0, -5.0), 1.3), ((3.0, 4.0), 1.2), ((0.0, 0.0), 0.8),
])
def test_clicks_off_centre_and_mis_sized_converge(offset, scale):
    click = (CENTER[0] + offset[0], CENTER[1] + offset[1])
    result = measure_ring(BASE, click, OUTER * scale)
    assert_found(result)
    assert 1 <= result.level_set_calls <= 3


@pytest.mark.parametrize("wall, lumen, background", [(40.0, 200.0, 190.0), (60.0, 150.0, 230.0)],
                         ids=["dark wall", "dark wall, lumen darker than background"])
def test_a_dark_wall_is_found_like_a_bright_one(wall, lumen, background):
    image = ring_frame(wall=wall, lumen=lumen, background=background, seed=3)
    assert_found(measure_ring(image, (63, 64), 22))


def test_refine_off_reports_level_sets_own_lines():
    refined, raw = measure_ring(BASE, (64, 64), 24), measure_ring(BASE, (64, 64), 24, refine=False)
    assert (refined.contours, raw.contours) == ("refined", "level_set")
    # level_set's outer line settles outside the edge, from which it shrinks; the refinement is closer.
    assert raw.outer_radius > refined.outer_radius
    assert abs(refined.outer_radius - OUTER) < abs(raw.outer_radius - OUTER)
    assert abs(refined.inner_radius - INNER) < abs(raw.inner_radius - INNER)


@pytest.mark.parametrize("center, radius, inner, message", [
    ((64, 64), float("nan"), None, "finite"), ((64, 64), 0.0, None, "at least"), ((64, 64), -5, None, "at least"),
    ((64, 64), 20, 25, "inner_radius"), ((200, 64), 20, None, "outside"), (("a", 1), 20, None, "pair"),
])
def test_bad_circles_are_refused(center, radius, inner, message):
    with pytest.raises(ValueError, match=message):
        measure_ring(BASE, center, radius, inner)


def _unread_frames():
    """A sequence that fails the test once a frame is taken from it."""
    raise AssertionError("a frame was taken before the parameters were checked")
    yield


@pytest.mark.parametrize("call", [
    lambda **options: measure_ring(BASE, (64, 64), 24, **options),
    lambda **options: track_ring(_unread_frames(), (64, 64), 24, **options),
], ids=["measure_ring", "track_ring"])
@pytest.mark.parametrize("modality, dynamic_range, name, message", [
    ("ultrasound", None, "modality", "one of plain, bmode"), ("BMODE", None, "modality", "one of"),
    (None, None, "modality", "one of"), ("plain", 50, "dynamic_range", "B-mode frames only"),
    ("bmode", 5, "dynamic_range", "between 10 and 120"), ("bmode", 121, "dynamic_range", "between 10 and 120"),
    ("bmode", float("nan"), "dynamic_range", "between"), ("bmode", "fifty", "dynamic_range", "number of dB"),
])
def test_bad_modalities_and_dynamic_ranges_are_refused(call, modality, dynamic_range, name, message):
    with pytest.raises(ParameterError, match=message) as refused:
        call(modality=modality, dynamic_range=dynamic_range)
    assert refused.value.name == name


# --- honest status --------------------------------------------------------------------------------

@pytest.mark.parametrize("image, reason", [
    (ring_frame(gap=(0.5, 2.0)), "outer|inner|fragmented|clear edge|lumen|centre"),
    (ring_frame(inner=0.0, lumen=190.0), "lumen|inner|centre"),
], ids=["a third of the wall missing", "a disk, no lumen"])
def test_a_broken_ring_is_suspect(image, reason):
    result = measure_ring(image, (61, 67), 20)
    assert result.status == "suspect"
    assert re.search(reason, result.reason)


def test_a_flat_frame_is_an_error_not_a_result():
    with pytest.raises(ValueError, match="flat|no ring"):
        measure_ring(np.full((96, 96), 100.0), (48, 48), 15)


# --- anywhere in the frame, any size ----------------------------------------------------------------

@pytest.mark.parametrize("center", [(21.5, 64.2), (64.5, 105.3), (105.6, 22.4)],
                         ids=["top", "right", "bottom-left corner"])
def test_rings_at_the_border_are_measured(center):
    outer, inner = 18.0, 11.0
    image = ring_frame(center=center, outer=outer, inner=inner, seed=5)
    result = measure_ring(image, (round(center[0]), round(center[1])), outer)
    assert result.status == "ok", result.reason
    assert math.dist(result.center, center) < 0.5
    # Only the part of the ring inside the frame is labelled.
    assert dice(result.labels == 1, true_wall((128, 128), center, outer, inner)) > 0.9


def test_a_crater_on_a_large_frame_is_measured_downsampled():
    shape, center, outer, inner = (4000, 4000), (1800.3, 2200.7), 234.0, 196.0
    rows = slice(1500, 2100)
    cols = slice(1900, 2500)
    image = np.full(shape, 60, np.uint8)
    image[rows, cols] = ring_frame((600, 600), (center[0] - 1500, center[1] - 1900), outer, inner,
                                   seed=2).round().astype(np.uint8)
    result = measure_ring(image, (1790, 2210), 260)
    assert result.status == "ok", result.reason
    assert result.downsample > 1 and result.labels.shape == shape
    assert math.dist(result.center, center) < 0.5
    assert abs(result.outer_radius - outer) < 1.0 and abs(result.inner_radius - inner) < 1.0


# --- sequences ------------------------------------------------------------------------------------

def test_a_moving_sequence_is_followed_without_lag():
    steps = [(3.0, -2.0)] * 5 + [(-2.5, -3.0)] * 4 + [(0.5, 3.0)] * 3
    centers = np.cumsum([(40.0, 70.0)] + steps, axis=0)
    gains = np.linspace(1.0, 1.35, len(centers))
    frames = np.stack([(ring_frame(center=tuple(c), seed=k) * g / 1.35 * 4095 / 255).astype(np.uint16)
                       for k, (c, g) in enumerate(zip(centers, gains))])
    results = track_ring(frames, (42, 68), 22)
    assert [r.status for r in results] == ["ok"] * len(frames)
    errors = [math.dist(r.center, c) for r, c in zip(results, centers)]
    assert np.mean(errors) < 0.3 and max(errors) < 0.6
    moves = [r.move for r in results[1:]]
    np.testing.assert_allclose(moves, steps, atol=0.6)


def _moving_frames(steps, start=(40.0, 70.0), changes=None):
    """uint8 frames of a ring moving by ``steps`` (rows, cols) per frame; ``changes``: per frame,
    ``ring_frame`` options that change the ring from that frame on."""
    centers, options, frames = [np.array(start)], {}, []
    for step in steps:
        centers.append(centers[-1] + step)
    for k, c in enumerate(centers):
        options.update((changes or {}).get(k, {}))
        frames.append(ring_frame(center=tuple(c), seed=k, **options).astype(np.uint8))
    return np.stack(frames), centers


@pytest.mark.parametrize("full_every, changes, full_frames", [
    (None, None, [0]),                    # followed after the first frame
    (3, None, [0, 3, 6]),                 # and measured in full every third
    (1, None, list(range(8))),            # every frame in full
    (None, {4: dict(inner=9.0)}, [0, 4]),  # a lumen that shrinks at once: measured in full there
])
def test_a_track_follows_the_ring_and_measures_it_in_full_where_it_must(full_every, changes, full_frames):
    frames, centers = _moving_frames([(1.5, -1.0)] * 7, changes=changes)
    results = list(track_ring(frames, (42, 68), 22, full_every=full_every))
    assert [r.status for r in results] == ["ok"] * len(frames)
    assert [k for k, r in enumerate(results) if r.contours == "refined"] == full_frames
    assert all(r.contours == "followed" and r.level_set is None and r.level_set_calls == 0
               for k, r in enumerate(results) if k not in full_frames)
    errors = [math.dist(r.center, c) for r, c in zip(results, centers)]
    assert max(errors) < 0.5
    for k, result in enumerate(results):  # the labels follow the contours, whichever path found them
        inner = 9.0 if changes and k >= 4 else INNER
        assert dice(result.labels == 1, true_wall(frames.shape[1:], centers[k], inner=inner)) > 0.9


def test_a_ring_suspect_only_for_its_precision_is_followed_on(monkeypatch):
    # Every wall's area counts as too uncertain: each full measurement finds the ring "suspect" for
    # its precision alone, so measuring each frame in full would not help.
    from qelto_tools import tracking
    from qelto_tools.ring import checks

    monkeypatch.setattr(checks, "MAX_AREA_SE", 0.0)
    frames, centers = _moving_frames([(1.0, -1.0)] * 12)
    results = list(track_ring(frames, (42, 68), 22))
    assert all(r.status == "suspect" and r.reason.startswith("precision:") for r in results)
    assert [k for k, r in enumerate(results) if r.contours == "refined"] == [0, tracking.IMPRECISE_RETRY]
    assert max(math.dist(r.center, c) for r, c in zip(results, centers)) < 0.5


def test_every_frame_in_full_is_the_track_of_before():
    from qelto_tools import RingTracker
    from qelto_tools.ring import measured

    frames, _ = _moving_frames([(2.0, 1.0)] * 4)
    tracker = RingTracker((42, 68), 22)
    before = [tracker.follow(f, lambda *a: measured(*a, {})) for f in frames]
    now = list(track_ring(frames, (42, 68), 22, full_every=1))
    for a, b in zip(before, now):
        assert a.center == b.center and a.thickness == b.thickness and a.contours == b.contours == "refined"


def test_a_track_streams_its_results_from_any_iterable():
    frames, _ = _moving_frames([(1.0, 1.0)] * 4)
    pulled = []

    def feed():
        for frame in frames:
            pulled.append(len(pulled))
            yield frame

    rings = track_ring(feed(), (42, 68), 22)
    assert pulled == []                       # nothing is read before a result is asked for
    first = next(rings)
    assert len(pulled) == 1
    rest = list(rings)                        # goes on from the first
    assert len(rest) == len(frames) - 1 and len(pulled) == len(frames)
    stacked = list(track_ring(frames, (42, 68), 22))
    assert [r.center for r in [first] + rest] == [r.center for r in stacked]
    # Once read, the results stay at hand: iterating again, indexing, len.
    assert [r.center for r in rings] == [r.center for r in stacked]
    assert len(rings) == len(frames) and rings[0] is first and all(a is b for a, b in zip(rings[-2:], rest[-2:]))


@pytest.mark.parametrize("full_every", [0, -2, 1.5, True, "2"])
def test_full_every_must_be_a_whole_number_of_frames(full_every):
    with pytest.raises(ParameterError, match="full_every"):
        track_ring(np.zeros((2, 64, 64)), (32, 32), 10, full_every=full_every)


def test_a_frame_that_fails_does_not_stop_the_track():
    frames = [BASE, np.zeros((4, 4, 5)), BASE]
    results = track_ring(frames, (64, 64), 24)
    assert [r.status for r in results] == ["ok", "error", "ok"]
    assert "2-D" in results[1].reason and results[2].move is not None


def test_a_ring_that_moves_on_through_suspect_frames_is_found_again():
    # A ring found only from within 2 px of where it is. Frame 1 is "suspect", which does not steer
    # the prediction, so frame 2 is found only from frame 1's own centre; on frame 3 the prediction
    # gives a suspect ring and the previous centre an error, and the suspect ring is reported.
    from qelto_tools import RingResult, RingTracker

    truth = [(50.0, 50.0), (50.0, 51.5), (50.0, 53.0), (50.0, 56.0)]
    statuses = ["ok", "suspect", "ok", "suspect"]

    def measure(k, center, radius, inner_radius):
        if math.dist(center, truth[k]) > 2.0:
            return RingResult(status="error", reason="no ring found near the circle")
        return RingResult(status=statuses[k], center=truth[k], outer_radius=20.0, inner_radius=12.0)

    tracker = RingTracker(center=truth[0], radius=20)
    assert [tracker.follow(k, measure).status for k in range(4)] == statuses
    assert tracker.found == truth[2]


# --- the command's outputs against the truth ----------------------------------------------------------

RING_COLUMNS = ["frame", "status", "reason", "center_row", "center_col", "outer_radius_px", "inner_radius_px",
                "thickness_px", "ring_area_px", "lumen_area_px", "perimeter_px", "lumen_center_row",
                "lumen_center_col", "thickness_min_px", "thickness_max_px", "center_row_se", "center_col_se",
                "outer_radius_se", "inner_radius_se", "thickness_se"]


def api_columns(api):
    """The table's figures as the API has them."""
    return [("center_row", api.center[0]), ("center_col", api.center[1]), ("outer_radius_px", api.outer_radius),
            ("inner_radius_px", api.inner_radius), ("thickness_px", api.thickness), ("ring_area_px", api.ring_area),
            ("perimeter_px", api.perimeter), ("lumen_center_row", api.lumen_center[0]),
            ("lumen_center_col", api.lumen_center[1]), ("thickness_min_px", api.thickness_min),
            ("thickness_max_px", api.thickness_max), ("center_row_se", api.center_se[0]),
            ("center_col_se", api.center_se[1]), ("outer_radius_se", api.outer_radius_se),
            ("inner_radius_se", api.inner_radius_se), ("thickness_se", api.thickness_se)]


@pytest.mark.parametrize("arrays", ["npy", "tiff"])
def test_segment_writes_labels_level_sets_and_figures_that_match_the_api(tmp_path, arrays):
    frames = np.stack([STORAGE["uint16, 12 bits"], STORAGE["uint16, 12 bits"][::-1]])
    tifffile.imwrite(tmp_path / "stack.tif", frames, photometric="minisblack")
    out = tmp_path / "out"
    assert main(["segment", str(tmp_path / "stack.tif"), "--center", "64", "64", "--radius", "24",
                 "--out", str(out), "--arrays", arrays, "--quiet", "--jobs", "2"]) == 0
    table = read_table(out / "segment.csv")
    assert set(RING_COLUMNS) <= set(table[0]) and "dy_px" not in table[0]
    truth = [CENTER, (127 - CENTER[0], CENTER[1])]
    for k, (row, center) in enumerate(zip(table, truth)):
        api = measure_ring(frames[k], (64, 64), 24)
        for column, value in api_columns(api):
            assert float(row[column]) == pytest.approx(value, abs=6e-5), column
        assert 0 < float(row["thickness_min_px"]) <= float(row["thickness_px"]) <= float(row["thickness_max_px"])
        assert math.dist((float(row["center_row"]), float(row["center_col"])), center) < 0.3
        assert float(row["perimeter_px"]) == pytest.approx(2 * math.pi * OUTER, rel=0.03)
        if arrays == "npy":
            labels = np.asarray(Image.open(out / f"{k:04d}-stack-p{k:04d}-labels.png"))
            level_set = np.load(out / row["output"])
        else:
            labels = tifffile.imread(out / "labels.tif", key=k)
            level_set = tifffile.imread(out / "levelset.tif", key=k)
        np.testing.assert_array_equal(labels, api.labels)
        assert set(np.unique(labels)) == {0, 1, 2}
        assert dice(labels == 1, true_wall((128, 128), center)) > 0.93
        assert level_set.dtype == np.float32 and level_set.shape == api.level_set.shape
        # The level set is in pixels: about the distance to the nearer contour, negative on the wall.
        top, left = float(row["window_row"]), float(row["window_col"])
        i, j = int(round(center[0] - top)), int(round(center[1] - left + (OUTER + INNER) / 2))
        assert level_set[i, j] == pytest.approx(-(OUTER - INNER) / 2, abs=1.5)
        assert (out / f"{k:04d}-stack-p{k:04d}-contour.png").exists()


def test_track_adds_the_moves(tmp_path):
    centers = [(60.0 + 2 * k, 60.0 - 1.5 * k) for k in range(4)]
    for k, c in enumerate(centers):
        np.save(tmp_path / f"f{k}.npy", ring_frame(center=c, seed=k) / 255.0)
    out = tmp_path / "out"
    assert main(["track", str(tmp_path), "--center", "60", "60", "--radius", "22", "--out", str(out),
                 "--quiet"]) == 0
    table = read_table(out / "track.csv")
    assert set(RING_COLUMNS + ["dy_px", "dx_px"]) <= set(table[0])
    assert table[0]["dy_px"] == ""
    for row, center in zip(table, centers):
        assert math.dist((float(row["center_row"]), float(row["center_col"])), center) < 0.3
    np.testing.assert_allclose([(float(r["dy_px"]), float(r["dx_px"])) for r in table[1:]],
                               [(2.0, -1.5)] * 3, atol=0.4)
    # Followed frames have no level set, but their labels and overlays like the others.
    assert [row["contours"] for row in table] == ["refined", "followed", "followed", "followed"]
    assert [row["output"] != "" for row in table] == [True, False, False, False]
    for k in range(4):
        assert (out / f"{k:04d}-f{k}-labels.png").exists() and (out / f"{k:04d}-f{k}-contour.png").exists()
    assert (out / "0000-f0-levelset.npy").exists() and not (out / "0001-f1-levelset.npy").exists()


@pytest.mark.parametrize("command, options, modality, dynamic_range", [
    ("segment", [], "plain", None),
    ("segment", ["--modality", "bmode", "--dynamic-range", "50"], "bmode", 50.0),
    ("track", ["--modality", "bmode", "--dynamic-range", "50"], "bmode", 50.0),
    ("segment", ["--modality", "bmode"], "bmode", "estimated"),
], ids=["segment plain", "segment bmode", "track bmode", "segment bmode, range estimated"])
def test_the_tables_say_how_the_frames_were_read(tmp_path, command, options, modality, dynamic_range):
    frame, (row, col, outer, _) = bmode_frame(shape=(80, 80), center=(40.3, 39.6), outer=20.0, inner=14.0)
    np.save(tmp_path / "frame.npy", frame)
    out = tmp_path / "out"
    main([command, str(tmp_path / "frame.npy"), "--center", f"{row:.0f}", f"{col:.0f}", "--radius", str(outer),
          "--out", str(out), "--quiet", *options])
    (found,) = read_table(out / f"{command}.csv")
    assert found["center_row"], found["reason"]
    assert found["modality"] == modality
    given = float(found["dynamic_range_db"]) if found["dynamic_range_db"] else None
    if dynamic_range == "estimated":
        assert given is not None and 10.0 <= given <= 120.0
    else:
        assert given == dynamic_range
