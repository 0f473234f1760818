"""Ultrasound loops: DICOM files and videos read into frames with their pixel size and times, the
figures in mm and seconds, and the waveform. DICOM files are pydicom's own test files (only those its
wheel installs) or files pydicom writes here; videos are written here through imageio's ffmpeg."""
import warnings
from pathlib import Path

import numpy as np
import pytest

pydicom = pytest.importorskip("pydicom")
pytest.importorskip("pydicom.pixels")
imageio = pytest.importorskip("imageio.v2")
pytest.importorskip("imageio_ffmpeg")
pytest.importorskip("tifffile")
pytest.importorskip("matplotlib")
Image = pytest.importorskip("PIL.Image")

from pydicom.dataset import FileMetaDataset  # noqa: E402
from pydicom.uid import ExplicitVRLittleEndian  # noqa: E402

from qelto_tools import RingResult, as_grey, demo, frames  # noqa: E402
from qelto_tools.cli import main  # noqa: E402
from qelto_tools.outputs import read_table  # noqa: E402
from qelto_tools.waveform import Waveform  # noqa: E402

#: pydicom's test files that its wheel installs; others it would download, which CI cannot.
SHIPPED = Path(pydicom.data.__file__).parent / "test_files"
#: The sample's ring (radii 20 and 12 px around (63, 65)) and a circle on it; the sample is no
#: B-mode frame, though the DICOM files written here say US.
START = ["--center", "64", "64", "--radius", "24", "--inner-radius", "11", "--modality", "plain"]
MM_COLUMNS = ["outer_diameter_mm", "lumen_diameter_mm", "thickness_mm", "thickness_min_mm", "thickness_max_mm",
              "outer_diameter_mm_se", "lumen_diameter_mm_se", "thickness_mm_se"]


def shipped(name):
    path = SHIPPED / name
    if not path.exists():
        pytest.skip(f"{name} is not installed with pydicom (it would be downloaded, and CI has no internet)")
    return path


def ring_frames(count):
    images, _ = demo.sample_sequence(count, (1, -1))
    return np.clip(np.stack(images), 0, 255).astype(np.uint8)


def write_dicom(path, pixels, **header):
    """A MONOCHROME2 (or colour, rows x cols x 3) DICOM file of ``pixels`` (frames first when 3-D
    grey), with the header's other elements given by keyword (SequenceOfUltrasoundRegions,
    PixelSpacing, FrameTime, ...)."""
    ds = pydicom.Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.3.1"  # ultrasound multi-frame
    ds.file_meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
    ds.SOPClassUID, ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPClassUID, ds.file_meta.MediaStorageSOPInstanceUID
    ds.Modality = "US"
    colour = pixels.ndim == 3 and pixels.shape[-1] == 3
    ds.Rows, ds.Columns = pixels.shape[-3:-1] if colour else pixels.shape[-2:]
    ds.SamplesPerPixel = 3 if colour else 1
    ds.PhotometricInterpretation = "RGB" if colour else "MONOCHROME2"
    if colour:
        ds.PlanarConfiguration = 0
    if pixels.ndim == 3 and not colour:
        ds.NumberOfFrames = pixels.shape[0]
    ds.BitsAllocated = ds.BitsStored = 8 * pixels.dtype.itemsize
    ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = 0
    for name, value in header.items():
        setattr(ds, name, value)
    ds.PixelData = np.ascontiguousarray(pixels).tobytes()
    ds.save_as(path, enforce_file_format=True)
    return path


def region(bounds, delta_cm):
    item = pydicom.Dataset()
    (item.RegionLocationMinX0, item.RegionLocationMinY0, item.RegionLocationMaxX1,
     item.RegionLocationMaxY1) = bounds
    item.PhysicalUnitsXDirection = item.PhysicalUnitsYDirection = 3  # cm
    item.PhysicalDeltaX, item.PhysicalDeltaY = delta_cm
    item.RegionSpatialFormat, item.RegionDataType = 1, 1
    return item


def test_a_multi_frame_ultrasound_loop_is_read_whole_with_its_times_and_regions():
    path = shipped("examples_ybr_color.dcm")  # 30 JPEG frames, YBR_FULL_422, Frame Time 33.333 ms
    refs = frames.expand([path])
    assert [ref.page for ref in refs] == list(range(30))
    assert [ref.time_s for ref in refs] == pytest.approx([k * 0.033333 for k in range(30)])
    info = refs[0].info
    assert info.modality == "US" and info.shape == (240, 320)
    assert [r.bounds for r in info.regions] == [(84, 31, 595, 414)]
    assert info.regions[0].pixel_size == pytest.approx((0.5104970559, 0.5104970559))
    with pytest.warns(UserWarning, match="beyond the stored image of 240 x 320"):  # a resized export
        assert info.pixel_size_at((120, 160)) is None
    whole = pydicom.pixels.pixel_array(pydicom.dcmread(path))
    with frames.FrameReader() as reader:
        loaded = np.stack([reader.load(ref) for ref in refs])
    np.testing.assert_array_equal(loaded, whole)  # frame k is the file's frame k
    assert len({frame.tobytes() for frame in loaded}) > 1


@pytest.mark.parametrize("header, times", [
    ({"FrameTime": "20"}, [0, 0.02, 0.04]),
    ({"FrameTimeVector": [0, 20, 30]}, [0, 0.02, 0.05]),         # ms since the previous frame
    ({"CineRate": 50}, [0, 0.02, 0.04]),
    ({"FrameTime": "20", "CineRate": 10}, [0, 0.02, 0.04]),
    ({"FrameTimeVector": [0, 20]}, [None] * 3),                  # not one per frame: unknown
    ({}, [None] * 3),
])
def test_frame_times_from_the_dicom_header(tmp_path, header, times):
    refs = frames.expand([write_dicom(tmp_path / "loop.dcm", np.zeros((3, 8, 8), np.uint8), **header)])
    assert [ref.time_s for ref in refs] == [pytest.approx(t) if t is not None else None for t in times]


def _palette_file(path, rgb):
    """The picture quantised to a 256-colour palette, as a PALETTE COLOR file, and its colours
    (16-bit, as the palette holds them)."""
    picture = Image.fromarray(rgb).quantize(256)
    indices = np.asarray(picture, np.uint8)
    lut = np.zeros((256, 3), np.uint16)
    palette = np.asarray(picture.getpalette(), np.uint16).reshape(-1, 3)
    lut[:len(palette)] = palette * 257  # 8-bit colours as 16-bit entries
    write_dicom(path, indices)
    ds = pydicom.dcmread(path)
    ds.PhotometricInterpretation = "PALETTE COLOR"
    for k, colour in enumerate(("Red", "Green", "Blue")):
        ds.add_new(f"{colour}PaletteColorLookupTableDescriptor", "US", [256, 0, 16])
        ds.add_new(f"{colour}PaletteColorLookupTableData", "OW", lut[:, k].tobytes())
    ds.save_as(path)
    return lut[indices].astype(float)


def _monochrome1_file(path):
    """MR_small as MONOCHROME1 (low values white), and its stored values."""
    ds = pydicom.dcmread(shipped("MR_small.dcm"))
    stored = ds.pixel_array
    ds.PhotometricInterpretation = "MONOCHROME1"
    ds.save_as(path)
    return stored


@pytest.mark.parametrize("name, tolerance", [
    ("SC_ybr_full_422_uncompressed.dcm", 1.0),   # YBR_FULL_422, uncompressed
    ("SC_rgb_dcmtk_+eb+cy+n1.dcm", 2.0),         # YBR_FULL, JPEG baseline
    ("SC_rgb_dcmtk_+eb+cy+np.dcm", 2.0),         # YBR_FULL_422, JPEG baseline
    ("SC_rgb_gdcm_KY.dcm", 1e-9),                # RGB, JPEG 2000
    ("SC_rgb_rle_2frame.dcm", 1e-9),             # RGB, RLE, two frames: the second is the negative
    ("palette", 1e-9),                           # PALETTE COLOR, written here: its colours exactly
])
def test_colour_dicom_frames_become_the_grey_of_their_colours(tmp_path, name, tolerance):
    # One picture stored many ways; read as YBR (not converted) it would be 80 levels off.
    reference = as_grey(frames.load(frames.expand([shipped("SC_rgb_rle.dcm")])[0]))[0]
    if name == "palette":
        colours = _palette_file(tmp_path / "palette.dcm", np.rint(
            frames.load(frames.expand([shipped("SC_rgb_rle.dcm")])[0])).astype(np.uint8))
        path, reference = tmp_path / "palette.dcm", as_grey(colours)[0]
    else:
        path = shipped(name)
    refs = frames.expand([path])
    assert len(refs) == (2 if "2frame" in name else 1)
    for ref, expected in zip(refs, (reference, 255 - reference)):
        grey, note = as_grey(frames.load(ref))
        assert np.abs(grey - expected).mean() <= tolerance, (name, ref.page)
        assert "grey" in note


def test_monochrome1_is_inverted_so_that_brighter_is_more(tmp_path):
    stored = _monochrome1_file(tmp_path / "mono1.dcm")
    loaded = frames.load(frames.expand([tmp_path / "mono1.dcm"])[0])
    np.testing.assert_array_equal(loaded.astype(int), -1 - stored.astype(int))  # signed 16-bit MR


@pytest.mark.parametrize("suffix", [".mp4", ".avi", ".mov"])
def test_videos_give_their_frames_at_the_frame_rate(tmp_path, suffix):
    images = ring_frames(4)
    path = tmp_path / f"loop{suffix}"
    with imageio.get_writer(path, format="FFMPEG", fps=40, codec="libx264" if suffix != ".avi" else "mjpeg",
                            quality=10, macro_block_size=16) as writer:
        for image in images:
            writer.append_data(np.repeat(image[..., None], 3, axis=2))
    refs = frames.expand([path])
    assert [ref.time_s for ref in refs] == pytest.approx([k / 40 for k in range(4)])
    with frames.FrameReader() as reader:
        for ref, image in zip(refs, images):
            grey = as_grey(reader.load(ref))[0]
            assert np.abs(grey - image).mean() < 4  # lossy, but this frame and not another


def test_a_written_mp4_gives_time_in_seconds_in_the_table(tmp_path):
    path = tmp_path / "loop.mp4"
    with imageio.get_writer(path, format="FFMPEG", fps=40, quality=10) as writer:
        for image in ring_frames(3):
            writer.append_data(np.repeat(image[..., None], 3, axis=2))
    assert main(["segment", str(path), *START, "--out", str(tmp_path / "out"), "--quiet"]) == 0
    table = read_table(tmp_path / "out" / "segment.csv")
    assert [float(row["time_s"]) for row in table] == pytest.approx([0, 1 / 40, 2 / 40], abs=1e-4)
    assert all(row[name] == "" for row in table for name in MM_COLUMNS)  # no pixel size in a video


@pytest.mark.parametrize("options, mm_per_px, seconds", [
    ([], None, None),
    (["--pixel-size", "0.1", "--frame-rate", "25"], 0.1, 1 / 25),
    (["--pixel-size", "0.1", "0.4"], 0.2, None),   # not square: their geometric mean
])
def test_pixel_size_and_frame_rate_give_mm_and_time_columns(tmp_path, options, mm_per_px, seconds):
    np.save(tmp_path / "loop.npy", ring_frames(2))
    assert main(["segment", str(tmp_path / "loop.npy"), *START, *options, "--out", str(tmp_path / "out"),
                 "--quiet"]) == 0
    for k, row in enumerate(read_table(tmp_path / "out" / "segment.csv")):
        assert row["time_s"] == ("" if seconds is None else f"{k * seconds:.4f}")
        figures = {name: row[name] for name in MM_COLUMNS}
        if mm_per_px is None:
            assert set(figures.values()) == {""}
            continue
        for mm, px, factor in (("outer_diameter_mm", "outer_radius_px", 2), ("lumen_diameter_mm", "inner_radius_px", 2),
                               ("thickness_mm", "thickness_px", 1), ("thickness_max_mm", "thickness_max_px", 1),
                               ("outer_diameter_mm_se", "outer_radius_se", 2), ("thickness_mm_se", "thickness_se", 1)):
            assert float(row[mm]) == pytest.approx(factor * float(row[px]) * mm_per_px, abs=2e-4), mm
        assert float(row["outer_diameter_mm"]) == pytest.approx(40 * mm_per_px, rel=0.02)


@pytest.mark.parametrize("options, words", [
    (["--pixel-size", "0"], "--pixel-size must be"),
    (["--pixel-size", "0.1", "0.2", "0.3"], "--pixel-size must be"),
    (["--frame-rate", "-5"], "--frame-rate must be"),
    (["--frame-rate", "nan"], "--frame-rate must be"),
])
def test_bad_units_are_one_usage_line(tmp_path, capsys, options, words):
    np.save(tmp_path / "loop.npy", ring_frames(1))
    assert main(["segment", str(tmp_path / "loop.npy"), *START, *options, "--out", str(tmp_path / "out")]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and words in err[0]
    assert not (tmp_path / "out").exists()


#: A 128 x 128 loop with regions: one that fits and holds the ring, or one of a larger image.
FITS, BEYOND = region((0, 0, 127, 127), (0.02, 0.03)), region((84, 31, 595, 414), (0.05, 0.05))


@pytest.mark.parametrize("regions, spacing, center, expected, warned", [
    ([FITS], None, (64, 64), (0.3, 0.2), False),           # the region that holds the circle
    ([BEYOND], None, (64, 64), None, True),                # a resized export: not used
    ([BEYOND], [0.25, 0.25], (64, 64), (0.25, 0.25), True),  # ... then Pixel Spacing
    ([region((0, 0, 50, 50), (0.02, 0.02)), FITS], None, (64, 64), (0.3, 0.2), False),  # the one holding it
    ([], [0.25, 0.5], (64, 64), (0.25, 0.5), False),
])
def test_the_pixel_size_comes_from_the_region_that_holds_the_circle(tmp_path, regions, spacing, center,
                                                                      expected, warned):
    header = {"SequenceOfUltrasoundRegions": regions}
    if spacing:
        header["PixelSpacing"] = spacing
    path = write_dicom(tmp_path / "loop.dcm", ring_frames(2), **header)
    info = frames.expand([path])[0].info
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        size = info.pixel_size_at(center, "loop.dcm")
    assert size == (pytest.approx(expected) if expected else None)
    said = [str(w.message) for w in caught if "beyond the stored image" in str(w.message)]
    assert len(said) == warned and all("loop.dcm" in line for line in said)


def test_a_region_beyond_the_image_is_one_line_and_no_mm(tmp_path, capsys):
    # Named without a suffix: recognised by its preamble.
    path = write_dicom(tmp_path / "loop", ring_frames(2), SequenceOfUltrasoundRegions=[BEYOND], FrameTime="25")
    assert main(["segment", str(path), *START, "--out", str(tmp_path / "out"), "--jobs", "2"]) == 0
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and "beyond the stored image" in err[0] and "--pixel-size" in err[0], err
    table = read_table(tmp_path / "out" / "segment.csv")
    assert [row["time_s"] for row in table] == ["0.0000", "0.0250"]
    assert all(row[name] == "" for row in table for name in MM_COLUMNS)


def test_a_region_that_fits_gives_mm_in_the_command(tmp_path):
    path = write_dicom(tmp_path / "loop.dcm", ring_frames(1), SequenceOfUltrasoundRegions=[region(
        (0, 0, 127, 127), (0.01, 0.01))])
    assert main(["segment", str(path), *START, "--out", str(tmp_path / "out"), "--quiet"]) == 0
    row = read_table(tmp_path / "out" / "segment.csv")[0]
    assert float(row["outer_diameter_mm"]) == pytest.approx(2 * float(row["outer_radius_px"]) * 0.1, abs=2e-4)


def _written(path, data):
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("make", [
    lambda tmp: _written(tmp / "broken.dcm", b"\0" * 128 + b"DICM" + b"\x02\x00\x10\x00UI" + b"\xff" * 40),
    lambda tmp: _written(tmp / "broken.mp4", b"not a video" * 100),
    lambda tmp: shipped("rtplan.dcm"),                               # DICOM without an image
    lambda tmp: shipped("MR_truncated.dcm"),                         # pixel data cut short
], ids=["dicom", "video", "no-image", "truncated"])
def test_an_undecodable_file_is_one_line_and_exit_code_1(tmp_path, capsys, make):
    path = make(tmp_path)
    assert main(["segment", str(path), *START, "--out", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err
    assert "Traceback" not in err and all(line.startswith("qelto: ") for line in err.strip().splitlines())
    said = [line for line in err.splitlines() if line.startswith(f"qelto: {path}:")]
    assert len(said) == 1 and len(said[0]) < 400 + len(str(path)), err  # the reason, not a decoder's log
    row, = read_table(tmp_path / "out" / "segment.csv")
    assert row["status"] == "error" and row["reason"]


def test_the_waveform_of_a_track(tmp_path, capsys):
    np.save(tmp_path / "loop.npy", ring_frames(3))
    out = tmp_path / "out"
    assert main(["track", str(tmp_path / "loop.npy"), *START, "--pixel-size", "0.1", "--frame-rate", "40",
                 "--out", str(out)]) == 0
    with Image.open(out / "waveform.png") as picture:
        picture.load()
    printed = capsys.readouterr().out
    assert "outer diameter: min" in printed and "mm" in printed and "distension" in printed
    assert "waveform.png" in (out / ".qelto-run").read_text()


def _ring(status, outer, inner, se=0.2, pixel_size=(0.1, 0.1), time_s=0.0):
    return RingResult(status=status, center=(9.0, 9.0), outer_radius=outer, inner_radius=inner,
                      outer_radius_se=se, inner_radius_se=se, pixel_size=pixel_size, time_s=time_s)


@pytest.mark.parametrize("rings, x, lumen, units, summary", [
    # The suspect frame is marked and left out of the figures; a frame without a ring is left out.
    ([_ring("ok", 10, 5, time_s=0), _ring("suspect", 30, 25, time_s=0.5), None, _ring("ok", 10, 6, time_s=1.5)],
     [0, 0.5, 1.5], [1.0, np.nan, 1.2], ("s", "mm"), {"lumen": (1.0, 1.1, 1.2), "distension": 0.2}),
    # One ring without a scale or time: pixels against frames.
    ([_ring("ok", 10, 5, time_s=0), _ring("ok", 10, 6, pixel_size=None, time_s=None)],
     [0, 1], [10, 12], ("frame", "px"), {"lumen": (10, 11, 12), "distension": 0.2}),
    ([_ring("suspect", 10, 5)], [0], [np.nan], ("s", "mm"), None),
])
def test_waveform_figures(rings, x, lumen, units, summary):
    wave = Waveform.from_rings(rings)
    np.testing.assert_allclose(wave.x, x)
    np.testing.assert_allclose(wave.lumen, lumen)
    assert (wave.time_unit, wave.length_unit) == units
    assert wave.suspect.tolist() == [ring.status == "suspect" for ring in rings if ring is not None]
    found = wave.summary()
    if summary is None:
        assert found is None and wave.summary_lines() == ["waveform: no ok frame"]
        return
    assert found["lumen"] == pytest.approx(summary["lumen"])
    assert found["distension"] == pytest.approx(summary["distension"])
    np.testing.assert_allclose(wave.lumen_se[np.isfinite(wave.lumen)],
                               0.4 * (0.1 if units[1] == "mm" else 1.0))  # twice the radius's


@pytest.mark.parametrize("modality, options, expected", [
    ("US", [], "bmode"),
    ("US", ["--modality", "plain"], "plain"),
    ("OT", [], "plain"),
])
def test_an_ultrasound_dicom_file_is_measured_in_b_mode_unless_told(tmp_path, modality, options, expected):
    from bmode_frames import bmode_frame

    frame, (row, col, outer, _) = bmode_frame(0, shape=(110, 110), center=(55.4, 54.7), outer=24.0, inner=18.0,
                                              wall=8.0)
    path = write_dicom(tmp_path / "frame.dcm", frame, Modality=modality)
    start = ["--center", f"{row + 2:g}", f"{col - 1:g}", "--radius", f"{1.1 * outer:g}"]
    assert main(["segment", str(path), *start, *options, "--out", str(tmp_path / "out"), "--quiet"]) in (0, 1)
    assert read_table(tmp_path / "out" / "segment.csv")[0]["modality"] == expected


def test_an_ultrasound_loop_is_followed_in_b_mode_with_the_api_s_figures(tmp_path):
    # A vessel whose tissue moves with it (windows of one larger simulated frame), stored as a
    # multi-frame US DICOM with a region of 0.1 mm pixels and a frame time of 25 ms.
    from bmode_frames import bmode_frame

    from qelto_tools import track_ring

    big, (row, col, outer, _) = bmode_frame(4, shape=(150, 150), center=(75.4, 74.7), outer=29.0, inner=21.0,
                                            wall=8.0)
    frames = np.stack([big[k:k + 120, k // 2:k // 2 + 120] for k in range(5)])
    path = write_dicom(tmp_path / "loop.dcm", frames, FrameTime="25",
                       SequenceOfUltrasoundRegions=[region((0, 0, 119, 119), (0.01, 0.01))])
    center, radius = (row + 2.0, col - 1.0), 1.1 * outer
    assert main(["track", str(path), "--center", f"{center[0]:g}", f"{center[1]:g}", "--radius", f"{radius:g}",
                 "--out", str(tmp_path / "out"), "--quiet"]) == 0
    table = read_table(tmp_path / "out" / "track.csv")
    rings = list(track_ring(frames, center, radius, modality="bmode"))
    assert [r["modality"] for r in table] == ["bmode"] * 5
    assert [r["contours"] for r in table] == [ring.contours for ring in rings] == ["refined"] + ["followed"] * 4
    for r, ring in zip(table, rings):
        assert (float(r["center_row"]), float(r["center_col"])) == pytest.approx(ring.center, abs=1e-4)
        assert float(r["outer_diameter_mm"]) == pytest.approx(0.2 * ring.outer_radius, abs=1e-4)
    assert [float(r["time_s"]) for r in table] == pytest.approx([0.0, 0.025, 0.05, 0.075, 0.1])
    assert (tmp_path / "out" / "waveform.png").exists()
