"""Every vector path of every fast kernel gives the reference kernel's bits.

The cases aim at the places where a vectorised loop differs from a scalar
one: windows narrower than a vector, every remainder of the widest vector
(eight doubles), windows touching the grid border, sides that are and are
not powers of two (the fast kernels multiply by exact reciprocals only for
powers of two), and values that propagate oddly (NaN, infinities, huge and
tiny magnitudes, subnormals, negative zero).
"""

import platform
import re
import shutil
import subprocess

import numpy as np
import pytest

import _qelto_testing
import qelto
from conftest import assert_bit_equal


PATHS = [
    pytest.param(
        path,
        marks=pytest.mark.skipif(path not in _qelto_testing.supported_vector_paths(),
                                 reason=f"this CPU or build has no {path} path"),
    )
    for path in _qelto_testing.vector_paths()
]

# Interior or window widths 1..17 cover every remainder of 2, 4 and 8 lanes,
# narrower than a vector included; 32 and 61 add a power-of-two side and a
# long odd one.
WIDTHS = list(range(1, 18)) + [32, 61]
# The integer flow's row loops run in whole blocks of two registers' worth of
# pixels (up to 16), the first block overlapping the rest: 18..33 add every
# remainder of a 16-pixel block past one block.
BLOCK_WIDTHS = WIDTHS + list(range(18, 32)) + [33]

SPECIALS = np.array([np.nan, -np.nan, np.inf, -np.inf, 1e300, -1e300, 1e-300, 5e-324, -5e-324,
                     0.0, -0.0, 1.0 + 2.0 ** -52, 2.0 ** 1023])


def awkward_reals(rng, shape, kind):
    """Smooth-ish data with some awkward values scattered in."""
    if kind == "plain":
        return rng.standard_normal(shape)
    if kind == "magnitudes":
        return rng.standard_normal(shape) * 10.0 ** rng.integers(-300, 300, shape)
    values = rng.standard_normal(shape)
    mask = rng.random(shape) < 0.15
    values[mask] = rng.choice(SPECIALS, mask.sum())
    return values


KINDS = ["plain", "magnitudes", "specials"]


def cases(make, kinds=KINDS, widths=WIDTHS):
    """(width, kind) for every width and kind."""
    return [pytest.param(w, k, id=f"{w}-{k}") for w in widths for k in kinds]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("width, kind", cases(None))
def test_curvature_flow(path, width, kind):
    rng = np.random.default_rng(width * 7 + len(kind))
    for rows in (3, 4, width + 2):
        image = awkward_reals(rng, (rows, width + 2), kind)
        for steps in (1, 3):
            assert_bit_equal(_qelto_testing.curvature_flow(image, steps, path),
                             _qelto_testing.curvature_flow(image, steps, "reference"),
                             any_nan=True)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("width, kind", cases(None))
def test_estimate_flow(path, width, kind):
    rng = np.random.default_rng(width * 11 + len(kind))
    size = width + 1  # the box interior is width x width
    # Box at the top-left border of the grid, and one in the middle of a larger grid.
    for rows, row0, col0 in ((size + 1, 0, 0), (size + 5, 2, 3)):
        cols = rows + 1
        u, v, m, t = (awkward_reals(rng, (rows, cols), kind) * 1e-3 for _ in range(4))
        # 1 / the longer side (a power of two or not) and a spacing that is no such reciprocal.
        for h in (1.0 / cols, 1.0 / 64.0, 0.3):
            for iterations in (1, 2):
                fast = _qelto_testing.estimate_flow(u, v, m, t, row0, col0, size, h, iterations, path)
                reference = _qelto_testing.estimate_flow(u, v, m, t, row0, col0, size, h, iterations, "reference")
                assert_bit_equal(fast[0], reference[0], any_nan=True)
                assert_bit_equal(fast[1], reference[1], any_nan=True)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("size", [0, 1])
def test_estimate_flow_box_without_interior(path, size):
    rng = np.random.default_rng(size)
    u, v, m, t = (rng.standard_normal((6, 6)) for _ in range(4))
    fast = _qelto_testing.estimate_flow(u, v, m, t, 2, 2, size, 0.25, 3, path)
    reference = _qelto_testing.estimate_flow(u, v, m, t, 2, 2, size, 0.25, 3, "reference")
    assert_bit_equal(fast[0], reference[0], any_nan=True)
    assert_bit_equal(fast[1], reference[1], any_nan=True)


def awkward_grey(rng, shape, kind):
    """Grey values as the integer stage holds them; out-of-range values become INT32_MIN there."""
    if kind == "plain":
        return rng.integers(0, 256, shape).astype(float)
    if kind == "magnitudes":
        return rng.integers(-2 ** 31, 2 ** 31, shape).astype(float)
    values = rng.integers(0, 256, shape).astype(float)
    mask = rng.random(shape) < 0.15
    values[mask] = rng.choice([np.nan, np.inf, 2.0 ** 31 - 1, -2.0 ** 31, 1e12, 0.0], mask.sum())
    return values


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("width, kind", cases(None, widths=BLOCK_WIDTHS))
def test_integer_curvature_flow(path, width, kind):
    rng = np.random.default_rng(width * 13 + len(kind))
    for rows in (3, 5, width + 2):
        image = awkward_grey(rng, (rows, width + 2), kind)
        for steps in (1, 4):
            assert_bit_equal(_qelto_testing.integer_curvature_flow(image, steps, path),
                             _qelto_testing.integer_curvature_flow(image, steps, "reference"),
                             any_nan=True)


# Spacings: equal powers of two (the fast kernels then multiply), unequal
# ones, ones that are no power of two, and a pair of which only one is (the
# kernels must then divide by both).
SPACINGS = [(1.0 / 64, 1.0 / 64), (0.125, 0.5), (1.0 / 61, 1.0 / 61), (0.07, 0.3), (0.25, 0.3)]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("width, kind", cases(None))
def test_evolve_contour(path, width, kind):
    rng = np.random.default_rng(width * 17 + len(kind))
    span = width - 1
    # The window's ring on the grid border, and a window inside a larger grid.
    for top, left, extra in ((1, 1, 0), (3, 2, 4)):
        shape = (top + span + 2 + extra, left + span + 2 + extra)
        phi = awkward_reals(rng, shape, kind) * 0.05
        nxt = awkward_reals(rng, shape, kind)
        edge = awkward_reals(rng, shape, kind) if kind == "specials" else rng.random(shape)
        for h1, h2 in SPACINGS:
            for steps in (1, 2, 3):
                fast = _qelto_testing.evolve_contour(phi, nxt, edge, top, left, span, h1, h2, steps, path)
                reference = _qelto_testing.evolve_contour(phi, nxt, edge, top, left, span, h1, h2, steps,
                                                          "reference")
                assert_bit_equal(fast[0], reference[0], any_nan=True)
                assert_bit_equal(fast[1], reference[1], any_nan=True)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("width, kind", cases(None))
def test_reinitialize_window(path, width, kind):
    rng = np.random.default_rng(width * 19 + len(kind))
    span = width - 1
    for top, left, extra in ((0, 0, 0), (2, 1, 3)):
        shape = (top + span + 1 + extra, left + span + 1 + extra)
        phi = awkward_reals(rng, shape, kind) * 0.05
        for h1, h2 in SPACINGS:
            for steps in (1, 2, 5):
                assert_bit_equal(_qelto_testing.reinitialize_window(phi, top, left, span, h1, h2, steps, path),
                                 _qelto_testing.reinitialize_window(phi, top, left, span, h1, h2, steps,
                                                                    "reference"),
                                 any_nan=True)


def test_public_path_is_the_widest_supported():
    supported = _qelto_testing.supported_vector_paths()
    assert supported[0] == "baseline"
    assert _qelto_testing.widest_vector_path() == supported[-1]


def test_unsupported_path_is_refused():
    missing = [p for p in _qelto_testing.vector_paths() if p not in _qelto_testing.supported_vector_paths()]
    if not missing:
        pytest.skip("every path is supported here")
    with pytest.raises(ValueError, match="not supported"):
        _qelto_testing.curvature_flow(np.zeros((4, 4)), 1, missing[0])


# Fused multiply-adds and approximate reciprocals or square roots give other
# bits than the written formulas. The build must never emit them, also on the
# paths this CPU cannot run (their bit tests above are skipped here).
CHANGED_ROUNDING = re.compile(r"^(v?f(n)?m(add|sub)|vfm(addsub|subadd)|v?rcp|v?rsqrt)")


@pytest.mark.parametrize("module", [qelto, _qelto_testing], ids=["qelto", "_qelto_testing"])
def test_build_emits_no_fused_or_approximate_instructions(module):
    if platform.machine().lower() not in ("x86_64", "amd64") or shutil.which("objdump") is None:
        pytest.skip("needs objdump on x86-64")
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", module.__file__], check=True,
                             capture_output=True, text=True).stdout
    mnemonics = [line.split("\t")[1].split()[0] for line in listing.splitlines() if line.count("\t") >= 1
                 and line.split("\t")[1].strip()]
    assert mnemonics, "objdump listed no instructions"
    offending = sorted({m for m in mnemonics if CHANGED_ROUNDING.match(m)})
    assert offending == []
