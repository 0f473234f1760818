"""The qelto command and the qelto_tools API, run against the real module on small synthetic images."""
import filecmp
import sys
import types

import numpy as np
import pytest

tifffile = pytest.importorskip("tifffile")
Image = pytest.importorskip("PIL.Image")
pytest.importorskip("matplotlib")
pytest.importorskip("tqdm")

import qelto  # noqa: E402
from qelto_tools import demo, frames, ops  # noqa: E402
from qelto_tools.cli import main  # noqa: E402
from qelto_tools.outputs import read_table  # noqa: E402

# A short sequence: a ring of radii 20/12 px moving one pixel down and one left per frame, found
# from a circle off its centre on every frame.
SIZE, RING, STEP, COUNT = 128, (20.0, 12.0), (1.0, -1.0), 3
TRUE_START = (63.0, 65.0)
START = ["--center", "64", "64", "--radius", "24", "--inner-radius", "11"]
BAD_FRAME = 2  # the position of the bad files in the folder sequence


def _tracked(table):
    return [(float(row["center_row"]), float(row["center_col"])) for row in table if row["status"] == "ok"]


@pytest.fixture(scope="module")
def sequence(tmp_path_factory):
    """The frames, their true centres, and the frames as one TIFF stack."""
    images, centers = demo.sample_sequence(COUNT, STEP, size=SIZE, start=TRUE_START, ring=RING)
    folder = tmp_path_factory.mktemp("sequence")
    tifffile.imwrite(folder / "stack.tif", np.stack(images).astype(np.float32), photometric="minisblack")
    return images, centers, folder / "stack.tif"


@pytest.fixture(scope="module")
def serial_segment(sequence, tmp_path_factory):
    """One serial `segment` run on the stack: exit code and output folder."""
    out = tmp_path_factory.mktemp("serial")
    code = main(["segment", str(sequence[2]), *START, "--out", str(out), "--jobs", "1", "--quiet"])
    return code, out


def test_demo_end_to_end(tmp_path, capsys):
    assert main(["demo", "--out", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    for name in ("contour.png", "smoothed.png", "flow.png"):
        with Image.open(tmp_path / name) as picture:
            picture.load()
            assert picture.size == (400, 400)
        assert name in printed
    summary = demo.run(tmp_path)
    assert summary.overlap > 0.95
    assert np.hypot(*np.subtract(summary.center_found, demo.CENTER)) < 0.3
    assert np.hypot(*np.subtract(summary.shift_found, summary.shift_true)) < 0.3
    assert set(summary.seconds) == {"filtr", "measure_ring (level_set)", "optf", "vizualizace_krivky_vrstevnice"}


def test_segment_finds_the_centre_on_every_frame(sequence, serial_segment):
    images, centers, _ = sequence
    code, out = serial_segment
    assert code == 0
    table = read_table(out / "segment.csv")
    assert [row["status"] for row in table] == ["ok"] * COUNT
    found = _tracked(table)
    assert np.max(np.hypot(*np.subtract(found, centers).T)) < 0.3
    for k, row in enumerate(table):
        assert float(row["thickness_px"]) == pytest.approx(RING[0] - RING[1], abs=0.5)
        for kind in ("labels", "contour"):
            with Image.open(out / f"{k:04d}-stack-p{k:04d}-{kind}.png") as picture:
                assert picture.size == (SIZE, SIZE)


@pytest.mark.parametrize("runner", [["--jobs", "2"], ["--scheduler", "local:2"]], ids=["threads", "dask"])
def test_parallel_outputs_are_identical_to_serial(sequence, serial_segment, tmp_path, runner):
    pytest.importorskip("distributed")
    code, serial = serial_segment
    assert main(["segment", str(sequence[2]), *START, "--out", str(tmp_path), "--quiet", *runner]) == code
    # The run's list of files names the command, which differs; every file on it is the same.
    names = sorted(p.name for p in serial.iterdir() if p.name != ".qelto-run")
    assert names == sorted(p.name for p in tmp_path.iterdir() if p.name != ".qelto-run")
    assert sorted((tmp_path / ".qelto-run").read_text().splitlines()[1:]) == names
    match, mismatch, errors = filecmp.cmpfiles(serial, tmp_path, names, shallow=False)
    assert (mismatch, errors) == ([], [])


@pytest.fixture(scope="module")
def sequence_with_bad_frames(sequence, tmp_path_factory):
    """The frames as single files in a folder, with a grey-and-alpha image and a file that is not an
    image in the middle."""
    images, centers, _ = sequence
    folder = tmp_path_factory.mktemp("files")
    for k, image in enumerate(images):
        np.save(folder / f"frame{k + (k >= BAD_FRAME)}.npy", image)
    Image.fromarray(np.zeros((SIZE, SIZE, 2), np.uint8), mode="LA").save(folder / f"frame{BAD_FRAME}a.png")
    (folder / f"frame{BAD_FRAME}b.png").write_text("not a picture")
    return folder, centers


@pytest.mark.parametrize("command", ["track", "segment"])
def test_bad_frames_are_reported_and_the_others_succeed(sequence_with_bad_frames, tmp_path, capsys, command):
    folder, centers = sequence_with_bad_frames
    code = main([command, str(folder), *START, "--out", str(tmp_path), "--quiet", "--jobs", "2"])
    assert code == 1
    table = read_table(tmp_path / f"{command}.csv")
    assert [row["status"] for row in table] == ["ok"] * BAD_FRAME + ["error"] * 2 + ["ok"] * (COUNT - BAD_FRAME)
    assert "2-D" in table[BAD_FRAME]["reason"] and "cannot read" in table[BAD_FRAME + 1]["reason"]
    errors = capsys.readouterr().err
    assert f"frame{BAD_FRAME}a.png" in errors and f"frame{BAD_FRAME}b.png" in errors
    found = _tracked(table)
    assert np.max(np.hypot(*np.subtract(found, centers).T)) < 0.3
    assert not any(tmp_path.glob(f"*frame{BAD_FRAME}[ab]*"))


def test_track_follows_the_ring_and_reports_its_moves(sequence, tmp_path):
    images, centers, stack = sequence
    assert main(["track", str(stack), *START, "--out", str(tmp_path), "--quiet"]) == 0
    table = read_table(tmp_path / "track.csv")
    assert np.max(np.hypot(*np.subtract(_tracked(table), centers).T)) < 0.3
    moves = [(float(row["dy_px"]), float(row["dx_px"])) for row in table[1:]]
    assert np.max(np.abs(np.subtract(moves, STEP))) < 0.4


def test_fail_fast_stops_at_the_first_bad_frame(sequence_with_bad_frames, tmp_path):
    folder, _ = sequence_with_bad_frames
    files = sorted(str(p) for p in folder.iterdir())
    assert main(["filter", *files, "--out", str(tmp_path), "--quiet", "--fail-fast", "--jobs", "1"]) == 1
    assert len(list(tmp_path.glob("*-filtered.npy"))) == BAD_FRAME
    assert [row["status"] for row in read_table(tmp_path / "filter.csv")] == ["ok"] * BAD_FRAME + ["error"]


def test_flow_of_ordinary_contrast_is_reported_as_non_finite(sequence):
    images = sequence[0]
    with pytest.raises(ops.NonFiniteResult, match="diverged"):
        ops.flow_image(images[0], images[1], images[1], 24.0, (64, 64), flow_scale=1)
    flow = ops.flow_image(images[0], images[1], images[1], 24.0, (64, 64))
    assert np.isfinite(flow.dx).all() and np.isfinite(flow.dy).all()


@pytest.mark.parametrize("call", [
    lambda image: ops.segment_image(image, ops.RingParams(24.0, 17.0), (39, 64)),   # window at row 0
    lambda image: ops.segment_image(image, ops.RingParams(24.0, 17.0), (64, 88)),   # on the last column
    lambda image: ops.flow_image(image, image, image, 24.0, (64, 89)),              # box past the last column
])
def test_circles_that_do_not_fit_are_refused_before_any_call(call):
    with pytest.raises(ops.RegionError, match="does not lie inside"):
        call(np.zeros((SIZE, SIZE)))


def test_a_missing_operation_stops_the_command_with_a_message(monkeypatch, tmp_path, capsys):
    without = types.ModuleType("qelto")
    vars(without).update({name: value for name, value in vars(qelto).items() if name != "level_set"})
    monkeypatch.setitem(sys.modules, "qelto", without)
    assert main(["segment", str(tmp_path), *START, "--out", str(tmp_path / "out")]) == 2
    assert "no function 'level_set'" in capsys.readouterr().err


def test_inputs_expand_to_frames_in_order(tmp_path):
    tifffile.imwrite(tmp_path / "b.tif", np.zeros((3, 8, 8), np.uint16), photometric="minisblack")
    np.save(tmp_path / "a.npy", np.zeros((8, 8)))
    np.save(tmp_path / "c.npy", np.zeros((2, 8, 8)))
    (tmp_path / "notes.txt").write_text("skipped in folders")
    refs = frames.expand([tmp_path, tmp_path / "a*.npy", tmp_path / "missing.png"])
    assert [(r.path.name, r.page) for r in refs] == [
        ("a.npy", None), ("b.tif", 0), ("b.tif", 1), ("b.tif", 2), ("c.npy", 0), ("c.npy", 1),
        ("a.npy", None), ("missing.png", None)]
    assert all(frames.load(r).shape == (8, 8) for r in refs[:-1])
    with pytest.raises(frames.FrameError, match="no such file"):
        frames.load(refs[-1])
