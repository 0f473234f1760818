"""The napari plugin for real: a shown viewer under an X server (./scripts/test.sh runs these under
xvfb-run), the "Ring" widget and the sample opened through the plugin's manifest, and results
checked against the sample's known rings, in data and on screen."""
import csv
import math
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("napari", reason="the napari extra is not installed")
pytest.importorskip("pytestqt", reason="pytest-qt (the napari-test extra) is not installed")

from qelto_napari import results, sample  # noqa: E402
from qelto_tools import RingTracker  # noqa: E402
from qelto_tools.demo import CENTER, RING, START_CENTER, START_RADIUS, ring_mask, sample_frame, sample_sequence  # noqa: E402

from bmode_frames import bmode_frame  # noqa: E402


def _why_no_viewer():
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        return "no X display: the viewer tests run under xvfb-run (scripts/system-packages.sh installs it as root)"
    try:
        import qtpy.QtGui  # noqa: F401
    except ImportError as error:
        return f"Qt does not load ({error}): scripts/system-packages.sh installs its libraries as root"
    return ""


NO_VIEWER = _why_no_viewer()
needs_display = pytest.mark.skipif(bool(NO_VIEWER), reason=NO_VIEWER)

#: Only a guard against a hung worker; no verdict waits on time.
HANG_GUARD_MS = 120_000
TRUE_FRAMES, TRUE_CENTERS = sample_sequence(sample.FRAMES, sample.STEP)


def dice(found, truth):
    return 2.0 * np.count_nonzero(found & truth) / (np.count_nonzero(found) + np.count_nonzero(truth))


def ellipse(center, radius):
    """An ellipse's vertices as napari stores them: its bounding box's corners, in order."""
    (row, col), r = center, radius
    return np.array([[row - r, col - r], [row - r, col + r], [row + r, col + r], [row + r, col - r]], float)


def click(qtbot, widget, button):
    button.native.click()
    qtbot.waitUntil(lambda: not widget.busy, timeout=HANG_GUARD_MS)


def layers_named(viewer, kind):
    return [layer for layer in viewer.layers if layer._type_string == kind and layer.metadata.get("qelto_ring")]


@pytest.fixture
def viewer_and_widget(make_napari_viewer):
    """A shown viewer with the Ring widget docked the way the Plugins menu does it."""
    viewer = make_napari_viewer(show=True)
    _, widget = viewer.window.add_plugin_dock_widget("qelto", "Ring")
    return viewer, widget


@pytest.fixture
def on_sample(viewer_and_widget):
    """The sample opened through File > Open Sample, on its first frame."""
    viewer, widget = viewer_and_widget
    viewer.open_sample("qelto", "moving_ring")
    viewer.dims.set_current_step(0, 0)
    return viewer, widget


# --- packaging ------------------------------------------------------------------------------------

def test_the_manifest_validates():
    # Its commands are imported for real by the viewer tests, which open the widget and the sample.
    npe2 = Path(sys.executable).with_name("npe2")
    done = subprocess.run([str(npe2), "validate", "qelto"], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_module_and_the_tools_import_without_napari():
    code = ("import sys, qelto, qelto_tools, qelto_tools.cli, qelto_tools.demo; "
            "print([m for m in sys.modules if m.split('.')[0] in ('napari', 'magicgui', 'qtpy', 'PyQt6', 'npe2')])")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"


# --- measure and track ----------------------------------------------------------------------------

@needs_display
def test_measure_on_the_sample_finds_the_ring(qtbot, on_sample):
    viewer, widget = on_sample
    assert widget.image.value.name == "qelto moving ring" and widget.shapes.value.name == "start circle"
    click(qtbot, widget, widget.measure_button)
    (labels,), (points,), (contours,) = (layers_named(viewer, kind) for kind in ("labels", "points", "shapes"))
    assert labels.data.shape == (sample.FRAMES, 128, 128)
    outer, inner = RING
    wall, lumen = ring_mask((128, 128), CENTER, outer, inner), ring_mask((128, 128), CENTER, inner, 0.0)
    assert dice(labels.data[0] == results.WALL, wall) > 0.93
    assert dice(labels.data[0] == results.LUMEN, lumen) > 0.93
    assert not labels.data[1:].any()
    (centre,) = points.data
    assert centre[0] == 0 and math.dist(centre[1:], CENTER) < 1.0
    assert sorted(contours.features["contour"]) == ["inner", "outer"]
    (row,) = widget.rows
    assert row["status"] == "ok" and row["frame"] == 0 and abs(row["thickness"] - (outer - inner)) < 0.5
    assert widget.table.shape == (1, len(results.COLUMNS))


@needs_display
def test_track_follows_the_moving_ring(qtbot, on_sample):
    viewer, widget = on_sample
    click(qtbot, widget, widget.track_button)
    assert [row["frame"] for row in widget.rows] == list(range(sample.FRAMES))
    assert all(row["status"] == "ok" for row in widget.rows)
    (labels,), (tracks,) = layers_named(viewer, "labels"), layers_named(viewer, "tracks")
    for frame, truth in enumerate(TRUE_CENTERS):
        row = widget.rows[frame]
        assert math.dist((row["center_row"], row["center_col"]), truth) < 1.0
        assert dice(labels.data[frame] == results.WALL, ring_mask((128, 128), truth, *RING)) > 0.9
    np.testing.assert_allclose(tracks.data[:, 2:], TRUE_CENTERS, atol=1.0)


@needs_display
@pytest.mark.parametrize("first, scale, units, frame_time, pixel_mm", [
    pytest.param(0, None, None, None, None, id="pixels against frames"),
    pytest.param(6, None, None, None, None, id="from a later frame: the stack's frame numbers"),
    pytest.param(0, (2.0, 0.5, 0.5), None, None, None, id="scaled without units: still pixels and frames"),
    pytest.param(0, (0.025, 0.1, 0.1), ("s", "mm", "mm"), 0.025, 0.1, id="mm against s"),
    pytest.param(0, (25.0, 100.0, 100.0), ("ms", "um", "um"), 0.025, 0.1, id="um and ms become mm and s"),
])
def test_a_track_shows_the_diameters_of_each_frame(qtbot, on_sample, first, scale, units, frame_time, pixel_mm):
    viewer, widget = on_sample
    image = viewer.layers["qelto moving ring"]
    if scale:
        image.scale = scale
        viewer.layers["start circle"].scale = scale[1:]
    if units:
        image.units = units
    viewer.dims.set_point(0, image.data_to_world((first, 0, 0))[0])
    click(qtbot, widget, widget.track_button)
    panel = widget.waveform
    (wave,) = panel.waves.values()
    frames = np.arange(first, sample.FRAMES)
    assert wave.frame.tolist() == frames.tolist() and panel.isVisible()
    np.testing.assert_allclose(wave.x, frames if frame_time is None else frames * frame_time)
    assert wave.time_unit == ("frame" if frame_time is None else "s")
    assert wave.length_unit == ("px" if pixel_mm is None else "mm")
    per_pixel = pixel_mm or 1.0
    outer, inner = RING
    np.testing.assert_allclose(wave.outer, 2 * outer * per_pixel, atol=per_pixel)     # the ring keeps its size
    np.testing.assert_allclose(wave.lumen, 2 * inner * per_pixel, atol=per_pixel)
    (axes,) = panel.figure.axes
    outer_line = axes.lines[0]
    np.testing.assert_allclose(outer_line.get_xdata(), wave.x)
    np.testing.assert_allclose(outer_line.get_ydata(), wave.outer)
    text = panel.summary.text()
    unit = wave.length_unit
    assert (f"outer diameter: min {wave.outer.min():.3f} {unit}, mean {wave.outer.mean():.3f} {unit}, "
            f"max {wave.outer.max():.3f} {unit}") in text
    assert f"lumen diameter: min {wave.lumen.min():.3f} {unit}" in text and "lumen distension" in text
    # Every frame counted under the path that measured it, the first in full.
    (counted,) = re.findall(r"shape 0 \((.*)\):", text)
    paths = {path: int(n) for n, path in (part.split() for part in counted.split(", "))}
    assert sum(paths.values()) == len(frames) and paths.get("level_set", 0) + paths.get("refined", 0) >= 1
    assert set(paths) <= {"level_set", "refined", "followed"}


@needs_display
def test_a_new_result_replaces_the_last_one_of_its_image_only(qtbot, on_sample):
    viewer, widget = on_sample
    viewer.add_labels(np.zeros((128, 128), np.uint8), name="the user's own labels")
    viewer.dims.set_current_step(0, sample.FRAMES - 4)      # short tracks
    click(qtbot, widget, widget.track_button)
    viewer.dims.set_current_step(0, sample.FRAMES - 2)
    click(qtbot, widget, widget.track_button)
    (wave,) = widget.waveform.waves.values()
    assert wave.frame.tolist() == [sample.FRAMES - 2, sample.FRAMES - 1]
    assert len(widget.waveform.figure.axes) == 1 and widget.waveform.isVisible()
    click(qtbot, widget, widget.measure_button)
    assert widget.waveform.waves == {} and not widget.waveform.isVisible()
    assert widget.waveform.figure.axes == []
    names = [layer.name for layer in viewer.layers]
    assert names == ["qelto moving ring", "start circle", "the user's own labels", "qelto moving ring rings",
                     "qelto moving ring contours", "qelto moving ring centres"]
    assert len(layers_named(viewer, "points")[0].data) == 1


def _stack_case(viewer):
    image = viewer.add_image(np.stack(TRUE_FRAMES[:3]), scale=(2.0, 0.5, 2.0), translate=(1.0, 10.0, -20.0))
    shapes = viewer.add_shapes(ndim=3, scale=(2.0, 1.0, 1.0), translate=(1.0, 0.0, 0.0))
    world = [image.data_to_world((0, *corner)) for corner in ellipse(START_CENTER, START_RADIUS)]
    shapes.add_ellipses(np.array([shapes.world_to_data(point) for point in world]))
    viewer.dims.set_point(0, image.data_to_world((0, 0, 0))[0])
    return image


def _flat_case(shape_scale, shape_translate):
    def setup(viewer):
        image = viewer.add_image(sample_frame(), scale=(0.5, 2.0), translate=(10.0, -20.0))
        shapes = viewer.add_shapes(scale=shape_scale, translate=shape_translate)
        world = [image.data_to_world(corner) for corner in ellipse(START_CENTER, START_RADIUS)]
        shapes.add_ellipses(np.array([shapes.world_to_data(point) for point in world]))
        return image
    return setup


@needs_display
@pytest.mark.parametrize("setup", [
    pytest.param(_flat_case((1.0, 1.0), (0.0, 0.0)), id="image scaled and shifted, shapes in world units"),
    pytest.param(_flat_case((0.25, 3.0), (5.0, 7.0)), id="image and shapes scaled and shifted differently"),
    pytest.param(_stack_case, id="stack scaled in time and space"),
])
def test_results_are_aligned_with_a_scaled_and_shifted_image(qtbot, viewer_and_widget, setup):
    viewer, widget = viewer_and_widget
    image = setup(viewer)
    widget.image.value = image
    click(qtbot, widget, widget.measure_button)
    assert widget.rows[0]["status"] == "ok", widget.message.value
    lead = (0,) * (image.ndim - 2)
    true_world = np.array(image.data_to_world((*lead, *CENTER)))
    (labels,), (points,), (contours,) = (layers_named(viewer, kind) for kind in ("labels", "points", "shapes"))
    tolerance = np.abs(image.scale)            # a pixel along each axis
    wall = np.argwhere(labels.data == results.WALL).mean(axis=0)
    np.testing.assert_array_less(np.abs(np.array(labels.data_to_world(wall)) - true_world), tolerance)
    np.testing.assert_array_less(np.abs(np.array(points.data_to_world(points.data[0])) - true_world), tolerance)
    outer = contours.data[list(contours.features["contour"]).index("outer")]
    ring = np.array([contours.data_to_world(vertex) for vertex in outer]).mean(axis=0)
    np.testing.assert_array_less(np.abs(ring - true_world), tolerance)


@pytest.fixture
def gated(monkeypatch):
    """A tracker's step (one ring on one frame) that stops on its ``at``-th call until released: a
    track caught in the middle. Followed frames never call measure_ring, so the gate is on the step."""
    gate = {"at": None, "calls": 0, "reached": threading.Event(), "release": threading.Event()}
    follow = RingTracker.follow

    def held(self, *args, **kwargs):
        gate["calls"] += 1
        if gate["calls"] == gate["at"]:
            gate["reached"].set()
            gate["release"].wait(HANG_GUARD_MS / 1000)
        return follow(self, *args, **kwargs)

    monkeypatch.setattr(RingTracker, "follow", held)
    return gate


@needs_display
@pytest.mark.parametrize("circles, held_call, kept", [
    pytest.param(1, 4, [0, 1, 2, 3], id="one ring: the frame being measured finishes"),
    pytest.param(2, 5, [0, 1], id="two rings: a frame with one ring done is dropped"),
])
def test_a_cancelled_track_keeps_the_finished_frames(qtbot, on_sample, gated, circles, held_call, kept):
    viewer, widget = on_sample
    if circles == 2:
        viewer.layers["start circle"].add_ellipses(ellipse((CENTER[0] - 1, CENTER[1] + 1), 22.0))
    gated["at"] = held_call
    widget.track_button.native.click()
    qtbot.waitUntil(gated["reached"].is_set, timeout=HANG_GUARD_MS)
    # While the worker measures, the viewer takes events: the progress so far arrives, Cancel works.
    qtbot.waitUntil(lambda: widget.progress.value == held_call - 1, timeout=HANG_GUARD_MS)
    assert widget.progress.visible and widget.progress.max == sample.FRAMES * circles
    widget.cancel_button.native.click()
    gated["release"].set()
    qtbot.waitUntil(lambda: not widget.busy, timeout=HANG_GUARD_MS)
    assert sorted({row["frame"] for row in widget.rows}) == kept
    assert len(widget.rows) == len(kept) * circles
    (labels,) = layers_named(viewer, "labels")
    assert [bool(labels.data[frame].any()) for frame in range(sample.FRAMES)] == \
        [frame in kept for frame in range(sample.FRAMES)]
    assert "cancelled" in widget.message.value
    assert widget.measure_button.enabled and not widget.cancel_button.enabled
    # The waveform shows what was kept: one plot per circle.
    assert sorted(widget.waveform.waves) == list(range(circles))
    assert all(wave.frame.tolist() == kept for wave in widget.waveform.waves.values())
    assert len(widget.waveform.figure.axes) == circles


# --- input the widget refuses or reports ----------------------------------------------------------

def _image_and_circle(center=START_CENTER, radius=START_RADIUS, image=None, kind="ellipse"):
    def setup(viewer):
        viewer.add_image(sample_frame() if image is None else image)
        data = ellipse(center, radius)
        viewer.add_shapes([data] if kind else [], shape_type=kind or "ellipse")
    return setup


BAD_INPUT = [
    pytest.param(_image_and_circle(center=(-30, 200)), {}, "measure", "lies outside", id="circle outside the image"),
    pytest.param(_image_and_circle(radius=1.0), {}, "measure", "at least 3 pixels", id="circle too small"),
    pytest.param(_image_and_circle(kind="rectangle"), {}, "measure", "is a rectangle", id="a rectangle"),
    pytest.param(_image_and_circle(kind=None), {}, "measure", "no shape", id="no shape"),
    pytest.param(_image_and_circle(), {}, "track", "Track needs a stack", id="track on a 2-D image"),
    pytest.param(_image_and_circle(image=np.zeros((2, 2, 64, 64))), {}, "measure", "4 dimensions", id="4-D image"),
    pytest.param(_image_and_circle(), {"grey": "9:1"}, "measure", "grey", id="grey range upside down"),
    pytest.param(_image_and_circle(), {"weights": "0.1, x"}, "measure", "weights", id="weights not numbers"),
    pytest.param(_image_and_circle(), {"inner_radius": 30.0}, "measure", "lumen radius", id="lumen wider than circle"),
    pytest.param(_image_and_circle(), {"modality": "bmode", "dynamic_range": 5.0}, "measure",
                 "dynamic range must lie between 10 and 120 dB", id="dynamic range too small"),
    pytest.param(_image_and_circle(), {"dynamic_range": 50.0}, "measure", "B-mode frames only",
                 id="dynamic range for a plain frame"),
    pytest.param(_image_and_circle(image=np.full((128, 128), 50.0)), {}, "measure", "no ring found",
                 id="no ring under the circle"),
    pytest.param(lambda viewer: viewer.add_image(sample_frame()), {}, "measure", "no Shapes layer",
                 id="no Shapes layer"),
]


@needs_display
@pytest.mark.parametrize("setup, fields, button, message", BAD_INPUT)
def test_bad_input_adds_no_layer_and_says_why(qtbot, viewer_and_widget, setup, fields, button, message):
    viewer, widget = viewer_and_widget
    setup(viewer)
    for name, value in fields.items():
        getattr(widget, name).value = value
    before = [layer.name for layer in viewer.layers]
    click(qtbot, widget, getattr(widget, f"{button}_button"))
    assert message in widget.message.value
    assert [layer.name for layer in viewer.layers] == before


@needs_display
@pytest.mark.parametrize("dynamic_range, expected", [(50.0, 50.0), (0.0, "estimated")], ids=["given", "estimated"])
def test_a_b_mode_frame_is_measured_as_one_and_the_table_says_so(qtbot, viewer_and_widget, dynamic_range, expected):
    viewer, widget = viewer_and_widget
    frame, (row, col, outer, _) = bmode_frame(shape=(80, 80), center=(40.3, 39.6), outer=20.0, inner=14.0)
    _image_and_circle(center=(round(row), round(col)), radius=outer, image=frame)(viewer)
    widget.modality.value, widget.dynamic_range.value = "bmode", dynamic_range
    click(qtbot, widget, widget.measure_button)
    (found,) = widget.rows
    assert found["center_row"] is not None, found["reason"]
    assert found["modality"] == "bmode"
    if expected == "estimated":
        assert found["dynamic_range_db"] is not None and 10.0 <= found["dynamic_range_db"] <= 120.0
    else:
        assert found["dynamic_range_db"] == expected
    (cells,) = widget.table.value["data"]
    assert cells[results.COLUMNS.index("modality")] == "bmode"


def _rgb(frame):
    return np.dstack([frame, 0.8 * frame, 0.6 * frame]).astype(np.uint8)


def _gapped(frame):
    """The sample's ring with a quarter of its wall missing."""
    rows, cols = np.indices(frame.shape)
    angle = np.degrees(np.arctan2(rows - CENTER[0], cols - CENTER[1]))
    return np.where(np.abs(angle) < 45, sample_frame(ring=(0.0, 0.0)), frame)


@needs_display
@pytest.mark.parametrize("image, status, reason, message", [
    pytest.param(_rgb(sample_frame()), "ok", "", "RGB converted to grey", id="RGB, converted and said"),
    pytest.param(_gapped(sample_frame()), "suspect", "fragmented wall", "reason column", id="suspect, with reason"),
])
def test_reported_results_are_drawn_and_said(qtbot, viewer_and_widget, image, status, reason, message):
    viewer, widget = viewer_and_widget
    _image_and_circle(image=image)(viewer)
    click(qtbot, widget, widget.measure_button)
    (row,) = widget.rows
    assert row["status"] == status and reason in row["reason"]
    assert message in widget.message.value
    (labels,) = layers_named(viewer, "labels")
    assert labels.data.shape == (128, 128)
    assert dice(labels.data == results.WALL, ring_mask((128, 128), CENTER, *RING)) > (0.9 if status == "ok" else 0.5)


# --- the table as CSV -----------------------------------------------------------------------------

def _disk_full(monkeypatch):
    def half_then_fail(self, rows):
        self.writerow(next(iter(rows)))
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(results.csv.DictWriter, "writerows", half_then_fail)


@needs_display
@pytest.mark.parametrize("where, trouble, message", [
    pytest.param("rings.csv", None, "saved 1 row", id="saved"),
    pytest.param("missing/rings.csv", None, "could not save", id="folder missing"),
    pytest.param("rings.csv", _disk_full, "No space left", id="disk full: the old file stays"),
])
def test_the_table_is_saved_whole_or_not_at_all(qtbot, on_sample, tmp_path, monkeypatch, where, trouble, message):
    viewer, widget = on_sample
    widget.save_table(tmp_path / "rings.csv")
    assert "nothing to save" in widget.message.value
    click(qtbot, widget, widget.measure_button)
    (tmp_path / "rings.csv").write_text("old table\n")
    if trouble:
        trouble(monkeypatch)
    widget.save_table(tmp_path / where)
    assert message in widget.message.value
    assert [path.name for path in tmp_path.iterdir()] == ["rings.csv"]   # no temporary file left
    text = (tmp_path / "rings.csv").read_text()
    if message.startswith("saved"):
        (saved,) = csv.DictReader(text.splitlines())
        assert list(saved) == results.COLUMNS and saved["status"] == "ok"
        assert float(saved["center_row"]) == widget.rows[0]["center_row"]
    else:
        assert text == "old table\n"


# --- on screen ------------------------------------------------------------------------------------

def _screen_to_data(viewer, image, shot):
    """Each screenshot pixel's position in the image's pixels (row, col), from the camera."""
    from qtpy.QtWidgets import QApplication

    ratio = QApplication.instance().devicePixelRatio()
    camera = viewer.scene.camera if hasattr(viewer, "scene") else viewer.camera   # moved in napari 0.9
    rows, cols = np.indices(shot.shape[:2], dtype=float)
    zoom, center = camera.zoom * ratio, np.array(camera.center[-2:])
    world_rows = center[0] + (rows + 0.5 - shot.shape[0] / 2) / zoom
    world_cols = center[1] + (cols + 0.5 - shot.shape[1] / 2) / zoom
    scale, translate = np.array(image.scale[-2:]), np.array(image.translate[-2:])
    return (world_rows - translate[0]) / scale[0], (world_cols - translate[1]) / scale[1]


@needs_display
def test_the_screenshot_shows_the_ring_in_its_colour_on_the_ring(qtbot, on_sample):
    viewer, widget = on_sample
    click(qtbot, widget, widget.measure_button)
    image = viewer.layers["qelto moving ring"]
    viewer.reset_view()
    shot = viewer.screenshot(canvas_only=True, flash=False).astype(int)
    rows, cols = _screen_to_data(viewer, image, shot)
    r = np.hypot(rows - CENTER[0], cols - CENTER[1])
    red, green, blue = shot[..., 0], shot[..., 1], shot[..., 2]
    wall_coloured = (red - green > 60) & (blue - green > 60)      # magenta over grey
    lumen_coloured = (green - red > 60) & (blue - red > 60)       # cyan over grey
    outer, inner = RING
    on_wall, in_lumen = (r > inner + 1.5) & (r < outer - 1.5), (r > 3) & (r < inner - 1.5)
    around = (r > outer + 2) & (r < outer + 15)
    assert on_wall.sum() > 500                                     # the ring fills a fair part of the canvas
    assert wall_coloured[on_wall].mean() > 0.95 and lumen_coloured[in_lumen].mean() > 0.95
    assert wall_coloured[around].mean() < 0.01 and wall_coloured[in_lumen].mean() < 0.01
    if os.environ.get("QELTO_NAPARI_SCREENSHOT"):
        # The README's picture: the whole window with the widget and its table.
        viewer.window.resize(1280, 760)
        viewer.reset_view()
        viewer.screenshot(os.environ["QELTO_NAPARI_SCREENSHOT"], canvas_only=False, flash=False)
