"""The command when things go wrong, with the faults really made: Ctrl+C in the middle of a batch, a
full disk, two runs into one folder, Dask missing or unreachable, and bad parameters. Whatever
happens, the command says one line, exits with its code, and leaves only whole files behind: a
valid table of the frames finished, each with its files."""
import contextlib
import os
import resource
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

tifffile = pytest.importorskip("tifffile")
Image = pytest.importorskip("PIL.Image")
pytest.importorskip("matplotlib")
pytest.importorskip("tqdm")

import qelto  # noqa: E402
from qelto_tools import demo, ops  # noqa: E402
from qelto_tools.cli import main  # noqa: E402
from qelto_tools.outputs import read_table  # noqa: E402

SIZE = 128
START = ["--center", "64", "64", "--radius", "24"]
#: Long enough that no machine finishes it before the test stops it (it stops after a few frames).
LONG = 2000


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    """A folder with a stack of LONG frames of one ring (8-bit) and a short one of the same."""
    folder = tmp_path_factory.mktemp("frames")
    image = np.clip(demo.sample_frame(size=SIZE), 0, 255).astype(np.uint8)
    tifffile.imwrite(folder / "long.tif", np.broadcast_to(image, (LONG, SIZE, SIZE)), photometric="minisblack")
    tifffile.imwrite(folder / "short.tif", np.stack([image] * 3), photometric="minisblack")
    return folder


def qelto_command(*args, **popen):
    """The command in a process of its own (in a session of its own, as a terminal's Ctrl+C reaches
    a whole process group)."""
    return subprocess.Popen([sys.executable, "-m", "qelto_tools", *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=_as_from_a_terminal(popen.pop("preexec_fn", None)), **popen)


def _as_from_a_terminal(then=None):
    # Ctrl+C's default action, as a terminal gives: a suite started in the background (`... &`)
    # ignores it, and so would the command it starts.
    def start():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        if then is not None:
            then()
    return start


def wait_for_rows(table, count, process):
    """Until the table holds ``count`` rows (or the process ends); a hang guard, not a verdict."""
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline and process.poll() is None:
        with contextlib.suppress(FileNotFoundError):
            if len(read_table(table)) >= count:
                return
        time.sleep(0.02)
    raise AssertionError(f"the batch ended or hung before {count} rows: {process.communicate()}")


def assert_one_line(err, *words):
    lines = err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("qelto"), err
    assert "Traceback" not in err
    for word in words:
        assert word in lines[0], lines[0]


def assert_whole_outputs(out, table_name, arrays):
    """The table is valid, every frame in it has all its files, whole, and nothing else is there
    but the run's list; no temporary file and no lock is left."""
    table = read_table(out / table_name)
    assert [int(row["frame"]) for row in table] == list(range(len(table)))
    names = {p.name for p in out.iterdir()}
    assert not [n for n in names if n.endswith(".part")] and ".qelto-lock" not in names
    for k, row in enumerate(table):
        for picture in (f"{k:04d}-long-p{k:04d}-contour.png", f"{k:04d}-long-p{k:04d}-labels.png")[:2 - (arrays == "tiff")]:
            with Image.open(out / picture) as image:
                image.load()
        if arrays == "npy":
            assert np.isfinite(np.load(out / row["output"])).all()
    if arrays == "tiff":
        for stack in ("levelset.tif", "labels.tif"):
            with tifffile.TiffFile(out / stack) as tif:
                assert len(tif.pages) == len(table)
                tif.pages[-1].asarray()
    listed = set((out / ".qelto-run").read_text().splitlines()[1:])
    assert names - {".qelto-run"} <= listed
    return table


@pytest.mark.parametrize("runner", [["--jobs", "1"], ["--jobs", "3"], ["--scheduler", "local:2"]],
                         ids=["serial", "threads", "dask"])
@pytest.mark.parametrize("arrays", ["npy", "tiff"])
def test_ctrl_c_keeps_every_finished_frame(frames, tmp_path, runner, arrays):
    if "--scheduler" in runner:
        pytest.importorskip("distributed")
    out = tmp_path / "out"
    process = qelto_command("segment", frames / "long.tif", *START, "--out", out, "--arrays", arrays,
                            "--quiet", *runner)
    wait_for_rows(out / "segment.csv", 3, process)
    os.killpg(process.pid, signal.SIGINT)
    _, err = process.communicate(timeout=300)
    assert process.returncode == 130
    assert_one_line(err, "interrupted", "segment.csv")
    table = assert_whole_outputs(out, "segment.csv", arrays)
    assert 3 <= len(table) < LONG and all(row["status"] == "ok" for row in table)


def _small_disk(tmp_path):
    """A 2 MB file system where one can be mounted, else None."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if os.geteuid() == 0 and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(disk)],
                                           capture_output=True).returncode == 0:
        return disk
    return None


def _limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (300_000, 300_000))


@pytest.mark.parametrize("limit, arrays", [("full disk", "npy"), ("full disk", "tiff"), ("file-size limit", "tiff")])
def test_a_full_disk_stops_the_batch_with_one_line_and_whole_files(frames, tmp_path, limit, arrays):
    popen = {}
    if limit == "full disk":
        disk = _small_disk(tmp_path)
        if disk is None:
            pytest.skip("cannot mount a small file system here")
    else:
        disk, popen = tmp_path, {"preexec_fn": _limit_file_size}
    out = disk / "out"
    try:
        process = qelto_command("segment", frames / "long.tif", *START, "--out", out, "--arrays", arrays,
                                "--quiet", "--jobs", "2", **popen)
        _, err = process.communicate(timeout=600)
        assert process.returncode == 1
        assert_one_line(err, "cannot write", str(out),
                        "No space left on device" if limit == "full disk" else "File too large")
        table = assert_whole_outputs(out, "segment.csv", arrays)
        assert 0 < len(table) < LONG
    finally:
        if limit == "full disk":
            subprocess.run(["umount", str(disk)], check=True)


def test_a_second_run_into_a_running_ones_folder_is_refused(frames, tmp_path):
    out = tmp_path / "out"
    first = qelto_command("segment", frames / "long.tif", *START, "--out", out, "--quiet", "--jobs", "1")
    try:
        wait_for_rows(out / "segment.csv", 1, first)
        second = qelto_command("track", frames / "short.tif", *START, "--out", out, "--overwrite")
        _, err = second.communicate(timeout=300)
        assert second.returncode == 2
        assert_one_line(err, "in use by another run", f"pid {first.pid}", "qelto segment")
    finally:
        os.killpg(first.pid, signal.SIGINT)
        first.communicate(timeout=300)
    assert_whole_outputs(out, "segment.csv", "npy")


def test_an_earlier_runs_files_are_replaced_only_when_asked(frames, tmp_path, capsys):
    out = tmp_path / "out"
    assert main(["segment", str(frames / "short.tif"), *START, "--out", str(out), "--quiet"]) == 0
    (out / "notes.txt").write_text("the user's own file")
    earlier = sorted(p.name for p in out.iterdir())

    assert main(["filter", str(frames / "short.tif"), "--out", str(out), "--quiet"]) == 2
    assert_one_line(capsys.readouterr().err, "files of an earlier run", "qelto", "--overwrite")
    assert sorted(p.name for p in out.iterdir()) == earlier

    one_frame = frames / "one.npy"
    np.save(one_frame, tifffile.imread(frames / "short.tif")[0])
    assert main(["filter", str(one_frame), "--out", str(out), "--quiet", "--overwrite"]) == 0
    assert sorted(p.name for p in out.iterdir()) == [
        ".qelto-run", "0000-one-filtered.npy", "0000-one-filtered.png", "filter.csv", "notes.txt"]


def test_overwrite_never_removes_the_runs_own_inputs(frames, tmp_path, capsys):
    tracked = tmp_path / "tracked"
    assert main(["track", str(frames / "short.tif"), *START, "--out", str(tracked), "--quiet"]) == 0
    before = sorted(p.name for p in tracked.iterdir())
    assert main(["contour", str(tracked), "--out", str(tracked), "--overwrite", "--quiet"]) == 2
    assert_one_line(capsys.readouterr().err, "input files", "choose another folder")
    assert sorted(p.name for p in tracked.iterdir()) == before


def test_sigterm_ends_the_batch_like_ctrl_c(frames, tmp_path):
    out = tmp_path / "out"
    process = qelto_command("segment", frames / "long.tif", *START, "--out", out, "--arrays", "tiff",
                            "--quiet", "--jobs", "2")
    wait_for_rows(out / "segment.csv", 2, process)
    process.terminate()
    _, err = process.communicate(timeout=300)
    assert process.returncode == 143
    assert_one_line(err, "terminated", "segment.csv")
    assert_whole_outputs(out, "segment.csv", "tiff")


def test_without_dask_the_command_says_what_to_install(frames, tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "distributed", None)  # as if it were not installed
    assert main(["filter", str(frames / "short.tif"), "--out", str(tmp_path), "--scheduler", "local:2"]) == 2
    assert_one_line(capsys.readouterr().err, "pip install 'qelto[dask]'")


def test_a_local_cluster_beside_another_says_nothing_and_leaves_the_environment(frames, tmp_path, capsys):
    # Another cluster's web server on the default dashboard port: this one's takes another port, and
    # the command must not pass on the library's warning about it.
    pytest.importorskip("distributed")
    with socket.socket() as holder:
        with contextlib.suppress(OSError):  # already held by something else: the same case
            holder.bind(("127.0.0.1", 8787))
            holder.listen()
        before = dict(os.environ)
        code = main(["filter", str(frames / "short.tif"), "--out", str(tmp_path), "--quiet", "--scheduler", "local:2"])
    assert code == 0
    assert capsys.readouterr().err == ""
    # Nor leave its workers' settings (OMP_NUM_THREADS=1, ...) in this process, capping later calls.
    assert dict(os.environ) == before


def test_an_unreachable_scheduler_is_reported_after_the_timeout(frames, tmp_path, capsys):
    pytest.importorskip("distributed")
    with socket.socket() as probe:  # a loopback port with nothing listening
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    code = main(["filter", str(frames / "short.tif"), "--out", str(tmp_path), "--quiet",
                 "--scheduler", f"tcp://127.0.0.1:{port}", "--connect-timeout", "0.5"])
    assert code == 2
    assert_one_line(capsys.readouterr().err, f"tcp://127.0.0.1:{port}", "within 0.5 s", "--connect-timeout")


PARAMETER_CASES = [
    (["--radius", "nan"], ["--radius", "finite"]),
    (["--radius", "0"], ["--radius", "at least 3"]),
    (["--radius", "-5"], ["--radius", "at least 3"]),
    (["--radius", "20", "--inner-radius", "25"], ["--inner-radius", "between 0 and the radius"]),
    (["--radius", "20", "--weights", "-1e-7", "-1e-7"], ["--weights", "non-negative", "-1e-07"]),
    (["--radius", "20", "--weights", "1e-7", "inf"], ["--weights", "finite"]),
    (["--radius", "20", "--grey", "5:-1e3"], ["--grey", "LO < HI"]),
    (["--radius", "20", "--modality", "ultrasound"], ["--modality", "invalid choice", "bmode"]),
    (["--radius", "20", "--dynamic-range", "50"], ["--dynamic-range", "B-mode frames only"]),
    (["--radius", "20", "--modality", "plain", "--dynamic-range", "50"], ["--dynamic-range", "B-mode frames only"]),
    (["--radius", "20", "--modality", "bmode", "--dynamic-range", "5"], ["--dynamic-range", "between 10 and 120"]),
    (["--radius", "20", "--modality", "bmode", "--dynamic-range", "inf"], ["--dynamic-range", "between 10 and 120"]),
    (["--radius", "20", "--modality", "bmode", "--dynamic-range", "nan"], ["--dynamic-range", "between 10 and 120"]),
    (["--radius", "20", "--modality", "bmode", "--dynamic-range", "50dB"], ["--dynamic-range", "invalid float"]),
    (["--radius", "20", "--scheduler", "local:0"], ["--scheduler", "N >= 1"]),
    (["--radius", "20", "--scheduler", "not an address"], ["--scheduler", "not a scheduler address"]),
    (["--radius", "20", "--jobs", "0"], ["--jobs", ">= 1"]),
    (["--radius", "20", "--connect-timeout", "0"], ["--connect-timeout", "> 0"]),
]


def exit_code(args):
    """``main``'s exit code, also where the argument parser exits."""
    try:
        return main(args)
    except SystemExit as exit_:
        return exit_.code


@pytest.mark.parametrize("command", ["segment", "track"])
@pytest.mark.parametrize("options, words", PARAMETER_CASES, ids=[" ".join(case[0]) for case in PARAMETER_CASES])
def test_parameters_are_checked_once_before_the_first_frame(frames, tmp_path, capsys, options, words, command):
    out = tmp_path / "out"
    assert exit_code([command, str(frames / "short.tif"), "--center", "64", "64", *options, "--out", str(out)]) == 2
    assert_one_line(capsys.readouterr().err, *words)
    assert not out.exists()


@pytest.mark.parametrize("value, words", [("0", ["--full-every", "at least 1"]), ("2.5", ["--full-every", "invalid int"])])
def test_full_every_is_checked_before_the_first_frame(frames, tmp_path, capsys, value, words):
    out = tmp_path / "out"
    assert exit_code(["track", str(frames / "short.tif"), *START, "--full-every", value, "--out", str(out)]) == 2
    assert_one_line(capsys.readouterr().err, *words)
    assert not out.exists()


def test_negative_numbers_in_scientific_notation_are_values(frames, tmp_path, capsys):
    assert main(["segment", str(frames / "short.tif"), *START, "--weights", "5e-5", "2e-4",
                 "--grey", "-1e1:2.5e2", "--out", str(tmp_path), "--quiet"]) == 0
    table = read_table(tmp_path / "segment.csv")
    assert [row["status"] for row in table] == ["ok"] * 3
    assert table[0]["grey"] == "grey -10..250 -> 0..200"


@pytest.mark.parametrize("where", ["existing file", "under a file", "/proc", "/sys", "read-only"])
def test_an_unusable_out_folder_is_one_line_and_exit_2(frames, tmp_path, capsys, where):
    (tmp_path / "file").write_text("")
    out = {"existing file": tmp_path / "file", "under a file": tmp_path / "file" / "out",
           "/proc": "/proc/qelto-test/out", "/sys": "/sys/qelto-test", "read-only": tmp_path / "ro" / "out"}[where]
    if where == "read-only":
        (tmp_path / "ro").mkdir()
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs",
                                                str(tmp_path / "ro")], capture_output=True).returncode:
            pytest.skip("cannot mount a read-only file system here")
    try:
        assert main(["filter", str(frames / "short.tif"), "--out", str(out), "--quiet"]) == 2
    finally:
        if where == "read-only":
            subprocess.run(["umount", str(tmp_path / "ro")], check=True)
    assert_one_line(capsys.readouterr().err, "--out", str(out), "choose a folder")


def test_debug_shows_the_traceback_and_version_is_printed(frames, tmp_path, capsys):
    (tmp_path / "file").write_text("")
    assert main(["filter", str(frames / "short.tif"), "--out", str(tmp_path / "file"), "--debug"]) == 2
    err = capsys.readouterr().err
    assert "Traceback" in err and err.strip().splitlines()[-1].startswith("qelto: --out")
    assert exit_code(["--version"]) == 0 and capsys.readouterr().out.strip() == f"qelto {qelto.__version__}"


def test_a_problem_on_many_frames_is_said_once_with_its_count(tmp_path, capsys):
    flat = np.full((6, SIZE, SIZE), 100, np.uint8)  # every frame fails the same way
    tifffile.imwrite(tmp_path / "flat.tif", flat, photometric="minisblack")
    assert main(["segment", str(tmp_path / "flat.tif"), *START, "--out", str(tmp_path / "out"), "--quiet"]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    reason = read_table(tmp_path / "out" / "segment.csv")[0]["reason"]
    assert len(err) == 3 and all(reason in line for line in err)
    assert err[0].startswith(f"qelto: {tmp_path}") and err[1].startswith(f"qelto: 6 times in all: {tmp_path}")
    assert err[2].startswith("qelto: no frame succeeded: all 6 failed")


def test_contour_takes_level_sets_and_skips_the_rest(frames, tmp_path, capsys):
    tracked = tmp_path / "tracked"
    assert main(["track", str(frames / "short.tif"), *START, "--out", str(tracked), "--quiet"]) == 0
    masks = tmp_path / "masks"
    assert main(["contour", str(tracked), "--out", str(masks), "--quiet"]) == 0
    table = read_table(masks / "contour.csv")
    status = {os.path.basename(row["source"]).rsplit("-", 1)[-1]: row["status"] for row in table}
    assert status == {"contour.png": "skipped", "labels.png": "skipped", "levelset.npy": "ok",
                      "waveform.png": "skipped"}
    levelset = np.load(tracked / "0000-short-p0000-levelset.npy")
    mask = np.asarray(Image.open(masks / "0002-0000-short-p0000-levelset-mask.png"))
    np.testing.assert_array_equal(mask, qelto.vizualizace_krivky_vrstevnice(levelset))
    skipped = [row["reason"] for row in table if row["status"] == "skipped"]
    assert {"not a level-set function: a colour image",
            "not a level-set function: its values do not take both signs, so it has no zero contour"} == set(skipped)

    capsys.readouterr()
    assert main(["contour", str(frames / "short.tif"), "--out", str(tmp_path / "none")]) == 1
    assert capsys.readouterr().err.strip().splitlines()[-1].startswith("qelto: nothing was done: all 3 frames were skipped")


@pytest.mark.parametrize("stored, picture, kind", [
    (np.uint8, "png", np.uint8), (np.uint16, "png", np.uint16), (np.float32, "tif", np.float32)])
def test_the_filtered_picture_holds_the_grey_values(tmp_path, stored, picture, kind):
    image = demo.sample_frame(size=64)
    scale = 200.0 if stored == np.uint16 else 1.0
    frame = (image * scale).astype(stored)
    np.save(tmp_path / "frame.npy", frame)
    assert main(["filter", str(tmp_path / "frame.npy"), "--out", str(tmp_path / "out"), "--quiet"]) == 0
    smoothed = qelto.filtr(frame.astype(np.float64))
    written = (np.asarray(Image.open(tmp_path / "out" / "0000-frame-filtered.png")) if picture == "png"
               else tifffile.imread(tmp_path / "out" / "0000-frame-filtered.tif"))
    assert written.dtype == kind
    expected = smoothed.astype(np.float32) if kind == np.float32 else np.clip(np.rint(smoothed), 0, np.iinfo(kind).max)
    np.testing.assert_array_equal(written, expected)


@pytest.mark.parametrize("radius", [0.0, 3.7, 20.0, 20.9, 47.5])
@pytest.mark.parametrize("center_row, center_col", [(16, 16), (40, 63), (63, 40), (100, 70)])
def test_the_tools_window_is_the_modules_window(radius, center_row, center_col):
    """The crop around the circle is placed by the tools' own copy of the module's window: where
    the module refuses a circle the copy must say it does not fit, and the module's non-zero values
    must lie inside the copy's window."""
    shape = (128, 112)
    image = np.full(shape, 100.0)
    image[40:90, 30:80] = 20.0
    region = ops.Region.around(radius, center_row, center_col)
    try:
        phi = qelto.level_set(image, radius, radius / 2, center_row, center_col, 1e-7, 1e-7)
    except ValueError:
        assert not region.fits(shape, 1)
        return
    assert region.fits(shape, 1)
    rows, cols = np.nonzero(phi)
    assert rows.min() >= region.top and rows.max() <= region.top + region.span
    assert cols.min() >= region.left and cols.max() <= region.left + region.span
