"""B-mode frames of carotid-like vessel cross-sections, simulated acoustically, with analytic truth.

Each frame is made as a scanner makes it: point scatterers over an echogenicity map with analytic
boundaries are insonified by a linear array with 1, 3 or 5 tilted plane waves (pymust's simus),
the RF is demodulated to IQ (rf2iq), beamformed by delay-and-sum on the image's own pixel grid
(dasmtx, f-number 1.7), compounded coherently, and the envelope |IQ| is depth-gain compensated
and log compressed:

    grey = 255 * (20 log10(env / ref) + DR) / DR, clipped to 0..255, stored as uint8

with ref = the 99.5th percentile of the compensated envelope (the gain a scanner user would set
so that only the brightest wall echoes saturate) and DR drawn in 40..70 dB. The depth gain is a
straight line in dB fitted to the mean tissue intensity per row (pixels more than 1 mm outside any
vessel), so diffraction and attenuation fall-off are flattened as a scanner's TGC does, without
touching the edges. A sequence keeps one gain and one ref for all its frames.

Scatterers: uniform random positions, 150 per mm^2 at 7.6 MHz scaled by (f / 7.6 MHz)^2, i.e.
about 10 per resolution cell at every frequency; amplitude sqrt(echogenicity) * N(0, 1). The
echogenicity (intensity relative to tissue): tissue 1 (optionally times a smooth inhomogeneity
field of a few cosine waves, 2..8 mm long), vessel wall 2..4 (1.5 in the "weak" family), blood
0.003..0.03 (-25..-15 dB). Scatterers within 1.5 mm around the frame are simulated as well.

Geometry: pixel (i, j) centre lies at depth z = z0 + i * dz, lateral x = x0 + j * dx (dz = dx =
0.1 mm); frames are 150..160 px each way. Truth (phantoms.Truth) is in pixel units of the stored
image, built from the analytic outlines on load, so no simulation is needed to score.

Families (tags["family"]): round, eccentric (thinnest / thickest wall 0.4..0.7), elliptical
(axis ratio 1.1..1.3), vein (a larger, darker, thin-walled, flattened neighbour 0..2 mm away),
weak (wall echo 1.5 x tissue), deep (centre 25..35 mm, attenuation 0.5..0.7 dB/cm/MHz).
Probes: L9-4/38 (5.0 MHz), L14-5/38 (7.2 MHz), L11-5v (7.6 MHz, the most frequent), L12-3v
driven at 9.0 MHz; 64 (80 for L12-3v) central elements, about 19 mm (16 mm) of aperture.

Speckle grain: full width at half maximum (px at 0.1 mm) of the autocorrelation of the envelope
intensity in tissue away from the vessel, measured on the simulated frames:

    7.2..7.6 MHz, 10..25 mm deep     axial 1.5..2.0   lateral 3.9..4.9
    9 MHz                            axial 1.2..1.6   lateral 3.9..4.3
    5 MHz                            axial 2.9        lateral 5.7..5.9
    deep (26..31 mm, attenuated)     axial 2.9..3.5   lateral 5.1..7.2

so at the default 7.6 MHz count about one independent sample per 1.7 x 4.2 px (~7 px^2) when
making standard errors. The envelope's mean / std in tissue is 1.7..1.8 (1.91 for pure Rayleigh
speckle; the inhomogeneity and the clipping at 255 lower it).

Edges: on the round and deep frames the half-way points of the angle-averaged decompressed
intensity (10 ** (grey * DR / 255 / 10)) between lumen and wall, and between wall and tissue, lie
within about 0.5 px of the true boundaries; on the log grey scale the lumen edge's half-way point
lies 1..2.6 px inside the lumen. The simulation is 2-D (no elevation focus); elements are not
split (they are about one wavelength wide, and every scatterer is far beyond their near field).

In the image the lumen sits 8..17 dB below the tissue, not at the blood's level: side lobes of
the plane-wave beams (fewer waves, lower frequency and shallower vessels: more) fill it with
clutter, as in real scans.

Tags: those bench_quality groups by (family, storage "uint8", polarity "bright", background
"speckle", noise 0, radius rounded to 5 px, shape, fade, border, click_offset, click_scale,
frame), set "bmode", and frequency_mhz, depth_mm, dynamic_range_db, plane_waves, pixel_mm,
probe, seed, index, attenuation, wall_echo, blood_db, inhomogeneous.

Cost (one core, with other work on the machine): per plane wave about 10 s at 5 MHz, 35..40 s at
7.2..7.6 MHz and about 90 s at 9 MHz (more scatterers, elements and frequencies), so a five-wave
7.6 MHz frame takes about 3 minutes. Simulating needs pymust; loading needs only NumPy.

Finer pixels (`make --finer N`): the same recipes, scatterers and all, beamformed on a grid N
times as fine over the same field (0.05 mm pixels for N = 2), as a scanner that forms its image
on finer pixels; the outlines and truth are in those pixels, and the names end in the pixel size.

Sequences (tracking): a round or slightly elliptical vessel pulsates with a cardiac-like waveform
(lumen radius + 5..10 %, wall area kept, so the outer radius rises less) and translates
0.5..2 px per frame along a smooth path. Tissue and wall scatterers are the same in every frame,
moved by the translation plus the incompressible radial displacement about the vessel; blood
scatterers are redrawn each frame. BmodeSequence is a phantoms.Sequence whose `rings` hold a
phantoms.Ring per frame (so `centers` is the per-frame truth centre) and whose `outlines` hold
the (outer, inner) phantoms.Outline pair per frame; `truth(k)` gives frame k's phantoms.Truth.

Stored sets (npz in benchmarks/data/): "image_K" or "frames_K" (uint8) and "recipe_K" (a JSON
string with every parameter of the draw: probe, frequency, tilts, DR, ref, gain, echogenicities,
outlines' center / radius / stretch / angle / harmonics, click).

    cases(path=DEFAULT_SET)            -> list[phantoms.Case]
    sequences(path=DEFAULT_SEQUENCES)  -> list[BmodeSequence]
    simulate_case(family, seed, index) -> phantoms.Case
    simulate_sequence(seed, index)     -> BmodeSequence

    python benchmarks/bmode.py make --per-family N --seed S --workers K [--finer N] --out FILE.npz
    python benchmarks/bmode.py sequences --count N --seed S --workers K --out FILE.npz
    python benchmarks/bmode.py list [FILE.npz ...]
"""
from __future__ import annotations

import argparse
import concurrent.futures
import json
import math
import multiprocessing
import os
import pathlib
import sys
import time
from dataclasses import dataclass

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from phantoms import Case, Outline, Ring, Sequence, Truth  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data"
DEFAULT_SET = DATA / "bmode-seed0.npz"
DEFAULT_SEQUENCES = DATA / "bmode-sequences-seed0.npz"

FAMILIES = ("round", "eccentric", "elliptical", "vein", "weak", "deep")
SEQUENCE_CODE = 100            # stream of the sequences, apart from the families' 0..5
PIXEL_MM = 0.1
FRAME_PX = (150, 160)
PROBES = ((5.0, "L9-4/38", None, 64), (7.2, "L14-5/38", None, 64), (7.6, "L11-5v", None, 64),
          (9.0, "L12-3v", 9.0e6, 80))
PROBE_WEIGHTS = (0.2, 0.2, 0.4, 0.2)
TILTS = {1: (0.0,), 3: (-8.0, 0.0, 8.0), 5: (-10.0, -5.0, 0.0, 5.0, 10.0)}
FNUMBER = 1.7
DENSITY = 150.0                # scatterers per mm^2 at 7.6 MHz
MARGIN_MM = 1.5                # scatterers simulated around the frame
REF_PERCENTILE = 99.5
TGC_CLEARANCE_MM = 1.0         # tissue used for the depth gain keeps this far from any vessel


# ---- geometry ----

def outline_dict(o):
    return dict(center=list(o.center), radius=o.radius, stretch=o.stretch, angle=o.angle,
                harmonics=[list(h) for h in o.harmonics])


def outline_of(d):
    return Outline(tuple(d["center"]), d["radius"], tuple(tuple(h) for h in d["harmonics"]), d["stretch"], d["angle"])


def draw_geometry(family, rng):
    """The vessel (and a vein) about (0, 0) in mm: dict of outlines and echogenicities."""
    radius = rng.uniform(3.0, 4.5)
    wall = rng.uniform(0.5, 1.2)
    origin = (0.0, 0.0)
    outer, inner = Outline(origin, radius), Outline(origin, radius - wall)
    extra = {}
    if family == "eccentric":
        ratio = rng.uniform(0.4, 0.7)
        wall = rng.uniform(0.7, 1.2)   # the thin side keeps >= 0.3 mm
        shift, direction = wall * (1 - ratio) / (1 + ratio), rng.uniform(0, 2 * math.pi)
        inner = Outline((shift * math.sin(direction), shift * math.cos(direction)), radius - wall)
        extra = dict(thin_ratio=ratio)
    elif family == "elliptical":
        ratio, angle = rng.uniform(1.1, 1.3), rng.uniform(0, math.pi)
        outer = Outline(origin, radius, (), math.sqrt(ratio), angle)
        inner_r = radius - wall
        # same axis differences: a wall of the same thickness along both axes
        a, b = radius * math.sqrt(ratio) - wall, radius / math.sqrt(ratio) - wall
        inner = Outline(origin, math.sqrt(a * b), (), math.sqrt(a / b), angle) if inner_r > 0 else inner
        extra = dict(axis_ratio=ratio)
    wall_echo = 1.5 if family == "weak" else rng.uniform(2.0, 4.0)
    blood = 10 ** (-rng.uniform(1.5, 2.5))
    geometry = dict(outer=outer, inner=inner, wall_echo=wall_echo, blood_echo=blood, **extra)
    if family == "vein":
        vr = radius * rng.uniform(1.1, 1.5)
        stretch, gap = math.sqrt(rng.uniform(1.2, 1.8)), rng.choice([0.0, rng.uniform(0.5, 2.0)])
        direction = rng.uniform(0, 2 * math.pi)
        angle = direction + math.pi / 2 + rng.uniform(-0.4, 0.4)   # flattened across the line of centres
        unit = np.array([math.sin(direction), math.cos(direction)])
        vthick = rng.uniform(0.3, 0.5)

        def gap_at(distance):
            v = Outline(tuple(unit * distance), vr, (), stretch, angle)
            return np.hypot(*v.polygon(720).T).min() - radius

        low, high = 0.0, radius + 2 * vr * stretch + 5.0
        for _ in range(50):
            mid = 0.5 * (low + high)
            low, high = (mid, high) if gap_at(mid) < gap else (low, mid)
        at = tuple(unit * high)
        geometry.update(vein_outer=Outline(at, vr, (), stretch, angle),
                        vein_inner=Outline(at, vr - vthick, (), stretch, angle),
                        vein_wall_echo=rng.uniform(1.5, 2.5), vein_gap=float(gap))
    return geometry


def draw_inhomogeneity(rng):
    """A few cosine waves (2..8 mm long) in log intensity, or none."""
    if rng.random() < 0.4:
        return []
    waves = []
    for _ in range(3):
        k, d = 2 * math.pi / rng.uniform(2.0, 8.0), rng.uniform(0, 2 * math.pi)
        waves.append([k * math.sin(d), k * math.cos(d), rng.uniform(0, 2 * math.pi), rng.uniform(0.05, 0.15)])
    return waves


def tissue_level(waves, z, x):
    g = np.zeros_like(z)
    for kz, kx, phase, amp in waves:
        g += amp * np.cos(kz * z + kx * x + phase)
    return np.exp(g)


def echogenicity(recipe, z, x):
    """Intensity per scatterer at depth z, lateral x (mm): tissue, wall, blood (vessel and vein)."""
    g = recipe["geometry"]
    rows, cols = to_px(recipe, z, x)
    level = tissue_level(recipe["inhomogeneity"], z, x)
    layers = [("outer", "inner", g["wall_echo"])]
    if "vein_outer" in g:
        layers.append(("vein_outer", "vein_inner", g["vein_wall_echo"]))
    for outer, inner, wall in layers:
        o, i = outline_of(g[outer]), outline_of(g[inner])
        inside_o, inside_i = o.inside(rows, cols), i.inside(rows, cols)
        level = np.where(inside_o, wall, level)
        level = np.where(inside_i, g["blood_echo"], level)
    return level


def to_px(recipe, z, x):
    grid = recipe["grid"]
    return (z - grid["z0"]) / grid["dz"], (x - grid["x0"]) / grid["dx"]


def px_outline(o, center_px, scale):
    """An outline in mm about the vessel centre, as pixels about center_px."""
    c = (center_px[0] + o.center[0] / scale, center_px[1] + o.center[1] / scale)
    return Outline(c, o.radius / scale, o.harmonics, o.stretch, o.angle)


def place(rng, recipe, geometry, depth):
    """Frame grid and the outlines in pixels; the vessel lies near the frame's middle (the vein
    family's artery sits off-centre, away from the vein)."""
    rows, cols = (int(rng.integers(FRAME_PX[0], FRAME_PX[1] + 1)) for _ in range(2))
    center = np.array([(rows - 1) / 2, (cols - 1) / 2]) + rng.uniform(-10, 10, 2)
    if "vein_outer" in geometry:
        v = np.array(geometry["vein_outer"].center) / PIXEL_MM
        center -= 15.0 * v / np.hypot(*v)
    z0 = depth - center[0] * PIXEL_MM
    x0 = -(cols - 1) / 2 * PIXEL_MM   # the frame straddles the probe's axis
    recipe["grid"] = dict(rows=rows, cols=cols, z0=z0, x0=x0, dz=PIXEL_MM, dx=PIXEL_MM)
    recipe["geometry"] = {k: (outline_dict(px_outline(v, center, PIXEL_MM)) if isinstance(v, Outline) else v)
                          for k, v in geometry.items()}


# ---- acoustics ----

def probe_param(recipe):
    import pymust
    param = pymust.getparam(recipe["probe"])
    param.fc = recipe["frequency_mhz"] * 1e6
    param.Nelements = recipe["elements"]
    param.fnumber = FNUMBER
    param.attenuation = recipe["attenuation"]
    return param


def scatterers(rng, recipe, box=None):
    """Uniform positions (mm) over the frame plus margin, and their count density."""
    grid = recipe["grid"]
    if box is None:
        box = frame_box(grid)
    (za, zb), (xa, xb) = box
    count = rng.poisson(recipe["density"] * (zb - za) * (xb - xa))
    return rng.uniform(za, zb, count), rng.uniform(xa, xb, count)


def frame_box(grid, margin=MARGIN_MM):
    z1 = grid["z0"] + (grid["rows"] - 1) * grid["dz"]
    x1 = grid["x0"] + (grid["cols"] - 1) * grid["dx"]
    return (grid["z0"] - margin, z1 + margin), (grid["x0"] - margin, x1 + margin)


def envelope(recipe, z, x, amplitude):
    """|coherently compounded DAS IQ| on the frame's pixel grid; scatterers at z, x in mm."""
    import pymust
    param = probe_param(recipe)
    options = pymust.utils.Options()
    options.dBThresh = -60.0
    options.ElementSplitting = 1    # elements ~ one wavelength wide, scatterers far beyond their near field
    options.WaitBar = False
    options.ParPool = False
    grid = recipe["grid"]
    zz, xx = np.meshgrid((grid["z0"] + np.arange(grid["rows"]) * grid["dz"]) * 1e-3,
                         (grid["x0"] + np.arange(grid["cols"]) * grid["dx"]) * 1e-3, indexing="ij")
    iq = np.zeros(zz.shape, complex)
    for tilt in recipe["tilts"]:
        delays = pymust.txdelay(param, math.radians(tilt))
        rf, _ = pymust.simus((x * 1e-3).reshape(1, -1), (z * 1e-3).reshape(1, -1), amplitude.reshape(1, -1),
                             delays, param, options)
        sig = pymust.rf2iq(rf, param)
        das = pymust.dasmtx(1j * np.array(sig.shape), xx, zz, delays, param)
        iq += (das @ sig.flatten(order="F")).reshape(zz.shape, order="F")
    return np.abs(iq)


def tissue_mask(recipe):
    """Pixels at least TGC_CLEARANCE_MM outside every vessel."""
    g, grid = recipe["geometry"], recipe["grid"]
    rows, cols = np.mgrid[:grid["rows"], :grid["cols"]].astype(float)
    keep = np.ones(rows.shape, bool)
    for key in ("outer", "vein_outer"):
        if key in g:
            o = outline_of(g[key])
            grown = Outline(o.center, o.radius + TGC_CLEARANCE_MM / grid["dz"], o.harmonics, o.stretch, o.angle)
            keep &= ~grown.inside(rows, cols)
    return keep


def depth_gain(envelopes, masks):
    """Per-row gain (envelope factor) flattening a straight-line fit, in dB, of the mean tissue
    intensity per row."""
    rows = envelopes[0].shape[0]
    total, count = np.zeros(rows), np.zeros(rows)
    for env, mask in zip(envelopes, masks):
        total += np.where(mask, env ** 2, 0.0).sum(axis=1)
        count += mask.sum(axis=1)
    use = count >= 20
    level = 10 * np.log10(total[use] / count[use])
    slope, intercept = np.polyfit(np.nonzero(use)[0], level, 1)
    fitted = slope * np.arange(rows) + intercept
    gain_db = fitted.mean() - fitted
    return 10 ** (gain_db / 20.0), float(slope) * 10.0   # dB per mm of the fall-off


def compress(env, ref, dr):
    grey = 255.0 * (20 * np.log10(np.maximum(env, 1e-30) / ref) + dr) / dr
    return np.clip(np.round(grey), 0, 255).astype(np.uint8)


# ---- single frames ----

def draw_recipe(family, seed, index):
    rng = np.random.default_rng([seed, FAMILIES.index(family), index])
    freq, probe, fc, elements = PROBES[rng.choice(len(PROBES), p=PROBE_WEIGHTS)]
    waves = int(rng.choice([1, 3, 5], p=[0.25, 0.35, 0.4]))
    deep = family == "deep"
    recipe = dict(kind="case", family=family, seed=seed, index=index, probe=probe, frequency_mhz=freq,
                  elements=elements, plane_waves=waves, tilts=list(TILTS[waves]),
                  dynamic_range_db=float(rng.uniform(40, 70)),
                  attenuation=float(rng.uniform(0.5, 0.7)) if deep else 0.0,
                  density=DENSITY * (freq / 7.6) ** 2, pixel_mm=PIXEL_MM,
                  depth_mm=float(rng.uniform(25, 35) if deep else rng.uniform(10, 25)))
    geometry = draw_geometry(family, rng)
    recipe["inhomogeneity"] = draw_inhomogeneity(rng)
    place(rng, recipe, geometry, recipe["depth_mm"])
    recipe["click_offset"], recipe["click_direction"] = float(rng.uniform(0, 4)), float(rng.uniform(0, 2 * math.pi))
    recipe["click_scale"] = float(rng.uniform(0.85, 1.2))
    recipe["stream"] = [seed, FAMILIES.index(family), index]
    return recipe


def envelope_of(recipe, onto=None):
    """The recipe's envelope, beamformed on its own grid or on ``onto``'s (a finer_recipe of it)."""
    rng = np.random.default_rng(recipe["stream"] + [1])
    z, x = scatterers(rng, recipe)
    amplitude = np.sqrt(echogenicity(recipe, z, x)) * rng.standard_normal(z.size)
    return envelope(onto or recipe, z, x, amplitude)


def finer_recipe(recipe, factor):
    """The recipe on a grid ``factor`` times as fine over the same field: pixel (i, j) of the old
    grid covers the new pixels factor * i .. factor * i + factor - 1, so an old coordinate u lies at
    factor * u + (factor - 1) / 2 in the new pixels."""
    fine = json.loads(json.dumps(recipe))
    grid = fine["grid"]
    for axis, step in (("z0", "dz"), ("x0", "dx")):
        grid[axis] -= grid[step] * (factor - 1) / (2 * factor)
        grid[step] /= factor
    grid["rows"], grid["cols"] = grid["rows"] * factor, grid["cols"] * factor
    for outline in fine["geometry"].values():
        if isinstance(outline, dict):
            outline["center"] = [factor * u + (factor - 1) / 2 for u in outline["center"]]
            outline["radius"] *= factor
    fine["pixel_mm"] = recipe["pixel_mm"] / factor
    fine["click_offset"] = recipe["click_offset"] * factor  # as far off in mm
    return fine


def finish_case(recipe, env):
    gain, slope = depth_gain([env], [tissue_mask(recipe)])
    env = env * gain[:, None]
    recipe["tgc_fall_off_db_per_mm"] = slope
    recipe["reference"] = float(np.percentile(env, REF_PERCENTILE))
    recipe["reference_rule"] = f"p{REF_PERCENTILE:g} of the depth-compensated envelope"
    return compress(env, recipe["reference"], recipe["dynamic_range_db"])


def case_of(recipe, image):
    g, grid = recipe["geometry"], recipe["grid"]
    outer, inner = outline_of(g["outer"]), outline_of(g["inner"])
    rows, cols = np.mgrid[:grid["rows"], :grid["cols"]].astype(float)
    inside_o, inside_i = outer.inside(rows, cols), inner.inside(rows, cols)
    truth = Truth(outer, inner, inside_o & ~inside_i, inside_i)
    offset, direction = recipe["click_offset"], recipe["click_direction"]
    click = (truth.center[0] + offset * math.sin(direction), truth.center[1] + offset * math.cos(direction))
    family = recipe["family"]
    shape = {"eccentric": "eccentric", "elliptical": "ellipse"}.get(family, "circle")
    tags = dict(family=family, set="bmode", storage="uint8", polarity="bright", background="speckle", noise=0.0,
                frame=max(grid["rows"], grid["cols"]), radius=float(5 * round(truth.outer_radius / 5)),
                shape=shape, fade=False, border=False, click_offset=round(offset, 2),
                click_scale=round(recipe["click_scale"], 3),
                frequency_mhz=recipe["frequency_mhz"], depth_mm=round(recipe["depth_mm"], 2),
                dynamic_range_db=round(recipe["dynamic_range_db"], 1), plane_waves=recipe["plane_waves"],
                pixel_mm=recipe["pixel_mm"], seed=recipe["seed"], index=recipe["index"], probe=recipe["probe"],
                attenuation_db_cm_mhz=round(recipe["attenuation"], 3), wall_echo=round(g["wall_echo"], 2),
                blood_db=round(10 * math.log10(g["blood_echo"]), 1), inhomogeneous=bool(recipe["inhomogeneity"]))
    name = (f"bmode-{family}-s{recipe['seed']}-{recipe['index']:02d}-{recipe['frequency_mhz']:g}MHz"
            f"-{recipe['plane_waves']}pw-dr{recipe['dynamic_range_db']:.0f}-z{recipe['depth_mm']:.0f}mm"
            f"-r{truth.outer_radius:.1f}" + ("" if recipe["pixel_mm"] == PIXEL_MM else f"-px{recipe['pixel_mm']:g}mm"))
    return Case(name, tags, image, truth, click, recipe["click_scale"] * truth.outer_radius)


def simulate_recipe(family, seed, index, finer=1):
    recipe = draw_recipe(family, seed, index)
    start = time.perf_counter()
    if finer > 1:
        fine = finer_recipe(recipe, finer)
        recipe, env = fine, envelope_of(recipe, onto=fine)
    else:
        env = envelope_of(recipe)
    image = finish_case(recipe, env)
    recipe["seconds"] = round(time.perf_counter() - start, 1)
    return recipe, image


def simulate_case(family, seed, index):
    """One frame of a family, deterministic from (seed, index)."""
    if family not in FAMILIES:
        raise ValueError(f"unknown family {family!r}; the families are {', '.join(FAMILIES)}")
    return case_of(*simulate_recipe(family, seed, index))


# ---- sequences ----

def cardiac(phase):
    """Distension waveform over one beat (phase 0..1): a fast systolic rise, a dicrotic notch and
    a slow diastolic fall; 0 at end-diastole, 1 at its peak."""
    p = np.mod(phase, 1.0)
    rise = np.sin(np.pi * p / 0.3) ** 2
    fall = np.exp(-np.maximum(p - 0.15, 0) / 0.25) + 0.12 * np.exp(-((p - 0.42) / 0.06) ** 2)
    return np.where(p < 0.15, rise, fall)


def draw_sequence_recipe(seed, index, frames=None, plane_waves=None):
    """A sequence's recipe. With ``frames`` (a loop), the vessel sweeps back and forth at constant
    speed, turning every few frames, so that a long loop stays in the frame; ``plane_waves`` fixes
    the compounding (one wave simulates fastest)."""
    rng = np.random.default_rng([seed, SEQUENCE_CODE, index])
    freq, probe, fc, elements = PROBES[rng.choice(len(PROBES), p=PROBE_WEIGHTS)]
    waves = int(rng.choice([1, 3]))
    count = int(rng.integers(16, 18))
    recipe = dict(kind="sequence", family="pulsating", seed=seed, index=index, probe=probe, frequency_mhz=freq,
                  elements=elements, plane_waves=waves, tilts=list(TILTS[waves]),
                  dynamic_range_db=float(rng.uniform(40, 70)), attenuation=0.0,
                  density=DENSITY * (freq / 7.6) ** 2, pixel_mm=PIXEL_MM,
                  depth_mm=float(rng.uniform(12, 22)), frames=count)
    radius, wall = rng.uniform(3.0, 4.0), rng.uniform(0.6, 1.1)
    stretch, angle = math.sqrt(rng.uniform(1.0, 1.15)), rng.uniform(0, math.pi)
    recipe["vessel"] = dict(outer=radius / PIXEL_MM, inner=(radius - wall) / PIXEL_MM, stretch=stretch, angle=angle,
                            wall_echo=rng.uniform(2.0, 4.0), blood_echo=10 ** (-rng.uniform(1.5, 2.5)))
    recipe["distension"] = float(rng.uniform(0.05, 0.10))
    recipe["beat_frames"] = float(rng.uniform(12, 18))
    recipe["beat_phase"] = float(rng.uniform(0, 1))
    rows, cols = (int(rng.integers(FRAME_PX[0], FRAME_PX[1] + 1)) for _ in range(2))
    speed, direction = rng.uniform(0.5, 2.0), rng.uniform(0, 2 * math.pi)
    unit = np.array([math.sin(direction), math.cos(direction)])
    if frames is not None:
        count = recipe["frames"] = int(frames)
    k = np.arange(count)
    wobble = rng.uniform(0.5, 2.0) * np.sin(2 * math.pi * k / rng.uniform(10, 20) + rng.uniform(0, 2 * math.pi))
    along = k - (count - 1) / 2
    if frames is not None:
        # A triangle wave: constant speed, turning every `turn` frames about the middle.
        turn = float(np.random.default_rng([seed, SEQUENCE_CODE, index, 1]).uniform(6, 12))
        along = turn / 2 - np.abs(np.mod(k, 2 * turn) - turn)
    path = along[:, None] * speed * unit + wobble[:, None] * np.array([-unit[1], unit[0]])
    middle = np.array([(rows - 1) / 2, (cols - 1) / 2]) + rng.uniform(-5, 5, 2)
    recipe["centers"] = (middle + path).tolist()
    recipe["speed_px"] = float(speed)
    grid = dict(rows=rows, cols=cols, z0=recipe["depth_mm"] - middle[0] * PIXEL_MM,
                x0=-(cols - 1) / 2 * PIXEL_MM, dz=PIXEL_MM, dx=PIXEL_MM)
    recipe["grid"] = grid
    recipe["inhomogeneity"] = draw_inhomogeneity(rng)
    recipe["click_offset"], recipe["click_direction"] = float(rng.uniform(0, 4)), float(rng.uniform(0, 2 * math.pi))
    recipe["click_scale"] = float(rng.uniform(0.85, 1.2))
    recipe["stream"] = [seed, SEQUENCE_CODE, index]
    if plane_waves is not None:
        recipe["plane_waves"], recipe["tilts"] = int(plane_waves), list(TILTS[int(plane_waves)])
    return recipe


def lumen_radius(recipe, k):
    v = recipe["vessel"]
    w = cardiac(recipe["beat_phase"] + k / recipe["beat_frames"])
    return v["inner"] * (1.0 + recipe["distension"] * float(w))


def frame_outlines(recipe, k):
    """Frame k's (outer, inner) outlines in pixels: the lumen distends, the wall area stays."""
    v = recipe["vessel"]
    inner = lumen_radius(recipe, k)
    outer = math.sqrt(inner ** 2 + v["outer"] ** 2 - v["inner"] ** 2)
    c = tuple(recipe["centers"][k])
    return (Outline(c, outer, (), v["stretch"], v["angle"]), Outline(c, inner, (), v["stretch"], v["angle"]))


def to_circle(recipe, dr, dc):
    """Offsets about the centre to the vessel's own frame in which it is round (area kept)."""
    v = recipe["vessel"]
    s, c = math.sin(v["angle"]), math.cos(v["angle"])
    u, w = dr * s + dc * c, dr * c - dc * s
    return u / v["stretch"], w * v["stretch"]


def from_circle(recipe, u, w):
    v = recipe["vessel"]
    u, w = u * v["stretch"], w / v["stretch"]
    s, c = math.sin(v["angle"]), math.cos(v["angle"])
    return u * s + w * c, u * c - w * s


def sequence_frame_envelope(recipe, k):
    """Frame k: the tissue scatterers of the rest state moved with the vessel, fresh blood."""
    grid, v = recipe["grid"], recipe["vessel"]
    centers = np.array(recipe["centers"])
    rng = np.random.default_rng(recipe["stream"] + [1])
    # Rest-state scatterers about the vessel centre, covering the frame at every centre.
    (za, zb), (xa, xb) = frame_box(grid, MARGIN_MM + 0.5)
    lo = np.array([za, xa]) - centers.max(axis=0) * PIXEL_MM - grid_origin(grid)
    hi = np.array([zb, xb]) - centers.min(axis=0) * PIXEL_MM - grid_origin(grid)
    dz, dx = scatterers(rng, recipe, ((lo[0], hi[0]), (lo[1], hi[1])))
    u, w = to_circle(recipe, dz / PIXEL_MM, dx / PIXEL_MM)
    r = np.hypot(u, w)
    tissue = r > v["inner"]
    u, w, r = u[tissue], w[tissue], r[tissue]
    # The echogenicity of the rest state goes with each scatterer.
    level = np.where(r <= v["outer"], v["wall_echo"], 1.0)
    z_rest, x_rest = dz[tissue], dx[tissue]
    level = np.where(level == 1.0, tissue_level(recipe["inhomogeneity"], z_rest, x_rest), level)
    amplitude = np.sqrt(level) * rng.standard_normal(u.size)
    # Incompressible radial displacement: the area between the lumen and radius r is kept.
    ri = lumen_radius(recipe, k)
    scale = np.sqrt(r ** 2 + ri ** 2 - v["inner"] ** 2) / r
    ddr, ddc = from_circle(recipe, u * scale, w * scale)
    z = grid["z0"] + (centers[k][0] + ddr) * grid["dz"]
    x = grid["x0"] + (centers[k][1] + ddc) * grid["dx"]
    (fz0, fz1), (fx0, fx1) = frame_box(grid)
    keep = (z >= fz0) & (z <= fz1) & (x >= fx0) & (x <= fx1)
    z, x, amplitude = z[keep], x[keep], amplitude[keep]
    # Blood, redrawn each frame.
    blood_rng = np.random.default_rng(recipe["stream"] + [2, k])
    lumen = frame_outlines(recipe, k)[1]
    half = ri * v["stretch"] * PIXEL_MM
    cz, cx = grid["z0"] + centers[k][0] * grid["dz"], grid["x0"] + centers[k][1] * grid["dx"]
    bz, bx = scatterers(blood_rng, recipe, ((cz - half, cz + half), (cx - half, cx + half)))
    br, bc = (bz - grid["z0"]) / grid["dz"], (bx - grid["x0"]) / grid["dx"]
    inside = lumen.inside(br, bc)
    bz, bx = bz[inside], bx[inside]
    ba = math.sqrt(v["blood_echo"]) * blood_rng.standard_normal(bz.size)
    return envelope(recipe, np.concatenate([z, bz]), np.concatenate([x, bx]), np.concatenate([amplitude, ba]))


def grid_origin(grid):
    return np.array([grid["z0"], grid["x0"]])


def sequence_tissue_mask(recipe, k):
    grid = recipe["grid"]
    rows, cols = np.mgrid[:grid["rows"], :grid["cols"]].astype(float)
    o = frame_outlines(recipe, k)[0]
    grown = Outline(o.center, o.radius + TGC_CLEARANCE_MM / PIXEL_MM, o.harmonics, o.stretch, o.angle)
    return ~grown.inside(rows, cols)


def finish_sequence(recipe, envelopes):
    """One depth gain and one reference for the whole sequence, as a scanner keeps them."""
    masks = [sequence_tissue_mask(recipe, k) for k in range(len(envelopes))]
    gain, slope = depth_gain(envelopes, masks)
    envelopes = [e * gain[:, None] for e in envelopes]
    recipe["tgc_fall_off_db_per_mm"] = slope
    recipe["reference"] = float(np.percentile(np.stack(envelopes), REF_PERCENTILE))
    recipe["reference_rule"] = f"p{REF_PERCENTILE:g} of the depth-compensated envelope over all frames"
    return np.stack([compress(e, recipe["reference"], recipe["dynamic_range_db"]) for e in envelopes])


@dataclass
class BmodeSequence(Sequence):
    """A phantoms.Sequence whose `rings` hold a phantoms.Ring per frame and `outlines` the
    (outer, inner) phantoms.Outline pair per frame."""
    outlines: list = None
    recipe: dict = None

    def truth(self, k):
        outer, inner = self.outlines[k]
        rows, cols = np.mgrid[:self.frames.shape[1], :self.frames.shape[2]].astype(float)
        inside_o, inside_i = outer.inside(rows, cols), inner.inside(rows, cols)
        return Truth(outer, inner, inside_o & ~inside_i, inside_i)

    def truths(self):
        return [self.truth(k) for k in range(len(self.outlines))]


def sequence_of(recipe, frames):
    v = recipe["vessel"]
    outlines = [frame_outlines(recipe, k) for k in range(recipe["frames"])]
    rings = [Ring(o.center, (o.radius * v["stretch"], o.radius / v["stretch"]),
                  (i.radius * v["stretch"], i.radius / v["stretch"]), v["angle"]) for o, i in outlines]
    offset, direction = recipe["click_offset"], recipe["click_direction"]
    c = rings[0].center
    click = (c[0] + offset * math.sin(direction), c[1] + offset * math.cos(direction))
    tags = dict(family="pulsating", set="bmode", motion="pulsating", speed=round(recipe["speed_px"], 2), gain=1.0,
                storage="uint8", background="speckle", polarity="bright", noise=0.0,
                radius=round(rings[0].outer_radius, 1), frames=recipe["frames"],
                shape="circle" if v["stretch"] < 1.02 else "ellipse", distension=round(recipe["distension"], 3),
                frequency_mhz=recipe["frequency_mhz"], depth_mm=round(recipe["depth_mm"], 2),
                dynamic_range_db=round(recipe["dynamic_range_db"], 1), plane_waves=recipe["plane_waves"],
                pixel_mm=recipe["pixel_mm"], seed=recipe["seed"], index=recipe["index"], probe=recipe["probe"],
                click_offset=round(offset, 2), click_scale=round(recipe["click_scale"], 3))
    name = (f"bmode-pulse-s{recipe['seed']}-{recipe['index']:02d}-{recipe['frequency_mhz']:g}MHz"
            f"-{recipe['plane_waves']}pw-v{recipe['speed_px']:.1f}-d{100 * recipe['distension']:.0f}pct"
            f"-{recipe['frames']}f")
    return BmodeSequence(name, tags, frames, rings, click, recipe["click_scale"] * rings[0].outer_radius,
                         outlines, recipe)


def simulate_sequence(seed, index, workers=1):
    """One pulsating sequence, deterministic from (seed, index); frames in parallel when workers > 1."""
    recipe = draw_sequence_recipe(seed, index)
    start = time.perf_counter()
    if workers > 1:
        with pool(workers) as ex:
            envelopes = list(ex.map(sequence_frame_envelope, [recipe] * recipe["frames"], range(recipe["frames"])))
    else:
        envelopes = [sequence_frame_envelope(recipe, k) for k in range(recipe["frames"])]
    frames = finish_sequence(recipe, envelopes)
    recipe["seconds"] = round(time.perf_counter() - start, 1)
    return sequence_of(recipe, frames)


# ---- storage ----

def save(path, recipes, images, key):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    arrays = {}
    for k, (recipe, image) in enumerate(zip(recipes, images)):
        arrays[f"{key}_{k:03d}"] = image
        arrays[f"recipe_{k:03d}"] = np.array(json.dumps(recipe))
    np.savez_compressed(path, **arrays)


def load(path, key):
    with np.load(path) as data:
        count = len([n for n in data.files if n.startswith("recipe_")])
        return [(json.loads(str(data[f"recipe_{k:03d}"])), data[f"{key}_{k:03d}"]) for k in range(count)]


def cases(path=DEFAULT_SET):
    """The stored single frames as phantoms.Case, truth rebuilt from the recipes."""
    return [case_of(recipe, image) for recipe, image in load(path, "image")]


def sequences(path=DEFAULT_SEQUENCES):
    """The stored pulsating sequences as BmodeSequence."""
    return [sequence_of(recipe, frames) for recipe, frames in load(path, "frames")]


# ---- command line ----

def pool(workers):
    """Fresh interpreters so the single-thread settings reach the numerical libraries."""
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[name] = "1"
    return concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"))


def cost(recipe):
    """Relative simulation time: plane waves x scatterers x elements x frequency samples."""
    return recipe["plane_waves"] * recipe["density"] * recipe["elements"] * recipe["frequency_mhz"]


def _case_task(job):
    return simulate_recipe(*job)


def _sequence_task(job):
    recipe, k = job
    start = time.perf_counter()
    return sequence_frame_envelope(recipe, k), time.perf_counter() - start


def make(args):
    jobs = [(family, args.seed, index, args.finer) for index in range(args.per_family) for family in FAMILIES]
    jobs.sort(key=lambda j: -cost(draw_recipe(*j[:3])))   # the slowest first, so the pool ends together
    results = {}
    with pool(args.workers) as ex:
        futures = {ex.submit(_case_task, job): job for job in jobs}
        for future in concurrent.futures.as_completed(futures):
            recipe, image = future.result()
            results[futures[future]] = (recipe, image)
            print(f"{recipe['family']:<10} {recipe['index']:2d} {recipe['plane_waves']} pw "
                  f"{recipe['frequency_mhz']:g} MHz {image.shape} {recipe['seconds']:.0f} s", flush=True)
    order = [(f, args.seed, i, args.finer) for f in FAMILIES for i in range(args.per_family)]
    save(args.out, [results[j][0] for j in order], [results[j][1] for j in order], "image")
    print(f"wrote {args.out}", flush=True)


def make_sequences(args):
    recipes = [draw_sequence_recipe(args.seed, index, args.frames, args.plane_waves) for index in range(args.count)]
    jobs = [(r, k) for r in recipes for k in range(r["frames"])]
    with pool(args.workers) as ex:
        out = list(ex.map(_sequence_task, jobs))
    frames, done = [], 0
    for r in recipes:
        part = out[done:done + r["frames"]]
        done += r["frames"]
        r["seconds_per_frame"] = round(float(np.mean([s for _, s in part])), 1)
        frames.append(finish_sequence(r, [e for e, _ in part]))
        print(f"sequence {r['index']}: {r['frames']} frames, {r['plane_waves']} pw, "
              f"{r['seconds_per_frame']:.0f} s per frame", flush=True)
    save(args.out, recipes, frames, "frames")
    print(f"wrote {args.out}", flush=True)


def list_sets(args):
    for path in args.paths or [DEFAULT_SET, DEFAULT_SEQUENCES]:
        path = pathlib.Path(path)
        if not path.exists():
            print(f"{path}: missing")
            continue
        with np.load(path) as data:
            holds_sequences = any(name.startswith("frames_") for name in data.files)
        if holds_sequences:
            for seq in sequences(path):
                first, last = seq.truth(0), seq.truth(len(seq.outlines) - 1)
                radii = [o.radius for o, _ in seq.outlines]
                print(f"{seq.name:<60} {seq.frames.shape} centre ({first.center[0]:.1f}, {first.center[1]:.1f}) -> "
                      f"({last.center[0]:.1f}, {last.center[1]:.1f})  R {min(radii):.1f}..{max(radii):.1f}"
                      f"  wall {first.thickness:.1f}")
            continue
        for case in cases(path):
            t = case.truth
            print(f"{case.name:<62} {case.image.shape} centre ({t.center[0]:6.1f}, {t.center[1]:6.1f})"
                  f"  R {t.outer_radius:5.1f}  r {t.inner_radius:5.1f}  wall {t.thickness:4.1f}"
                  f" ({t.thickness_min:4.1f}..{t.thickness_max:4.1f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("make", help="single frames of every family")
    p.add_argument("--per-family", type=int, default=4)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--finer", type=int, default=1, metavar="N",
                   help="beamform on a grid N times as fine (default 1: 0.1 mm pixels)")
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--out", default=None)
    p = sub.add_parser("sequences", help="pulsating sequences")
    p.add_argument("--count", type=int, default=3)
    p.add_argument("--frames", type=int, default=None, help="loops of this many frames, sweeping back and forth")
    p.add_argument("--plane-waves", type=int, choices=(1, 3, 5), default=None)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--out", default=None)
    p = sub.add_parser("list", help="the stored cases and their truth")
    p.add_argument("paths", nargs="*")
    args = parser.parse_args()
    if args.command == "make":
        args.out = args.out or DATA / f"bmode-{'finer-' if args.finer > 1 else ''}seed{args.seed}.npz"
        make(args)
    elif args.command == "sequences":
        args.out = args.out or DATA / f"bmode-sequences-seed{args.seed}.npz"
        make_sequences(args)
    else:
        list_sets(args)


if __name__ == "__main__":
    main()
