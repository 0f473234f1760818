"""level_set and its stages, checked bit for bit against NumPy models.

Each model below is written from the formulas of its stage, one step at a
time, in the stated order and precision, and knows nothing of the C++ code.
"""
import math
import warnings

import numpy as np
import pytest

import _qelto_testing as stages
import qelto
from conftest import assert_bit_equal

EPS = float(np.float32(1e-4) * np.float32(1e-4))
REINIT_DT = float(np.float32(5e-7))
EVOLVE_DT = 2e-6
INT_MIN = -2147483648


def to_int(v):
    """Whole doubles to int32 values; NaN and out-of-range give INT_MIN."""
    with np.errstate(invalid="ignore"):
        ok = (v >= -2147483648.0) & (v <= 2147483647.0)
    return np.where(ok, np.nan_to_num(v), INT_MIN).astype(np.int64)


# ----------------------------------------------------------------- models

def model_equalize(image, top, left, span):
    g = np.array(image, dtype=np.int64)
    max_level = int(g.max())
    capped = max_level > 200
    top_level = 200 if capped else max_level
    scale = 200.0 if capped else float(max_level)
    win = g[top:top + span + 1, left:left + span + 1]
    if capped:
        win[win > 200] = 0
    counts = np.bincount(win.ravel(), minlength=top_level + 1)
    total = np.float32((span + 1) * (span + 1))
    cdf = (np.cumsum(counts).astype(np.float32) / total).astype(np.float64)
    win[...] = to_int(np.ceil(cdf[win] * scale))
    return g


def model_smoothing_step(g):
    g = np.asarray(g, dtype=np.int64)
    rows, cols = g.shape
    f = np.float32(1.0 / max(rows, cols))
    q = np.float32(4.0) * f
    r = float(np.float32(1.0) / (f * f))
    C, N, S = g[1:-1, 1:-1], g[:-2, 1:-1], g[2:, 1:-1]
    W, E = g[1:-1, :-2], g[1:-1, 2:]
    NW, NE, SW, SE = g[:-2, :-2], g[:-2, 2:], g[2:, :-2], g[2:, 2:]

    def face(d, t):
        a = d.astype(np.float32) / f
        b = t.astype(np.float32) / q
        return (a * a + b * b).astype(np.float64)

    a_s = face(S - C, E + SE - W - SW)
    a_w = face(C - W, S + SW - N - NW)
    a_n = face(C - N, E + NE - W - NW)
    a_e = face(E - C, S + SE - N - NE)
    t_e = np.sqrt(1.0 / (a_e + EPS)) * (E - C).astype(np.float64)
    t_w = np.sqrt(1.0 / (a_w + EPS)) * (C - W).astype(np.float64)
    t_s = np.sqrt(1.0 / (a_s + EPS)) * (S - C).astype(np.float64)
    t_n = np.sqrt(1.0 / (a_n + EPS)) * (C - N).astype(np.float64)
    k = (t_e - t_w) * r + (t_s - t_n) * r
    grad = ((np.sqrt(a_w) + np.sqrt(a_s)) + np.sqrt(a_n)) + np.sqrt(a_e)
    nxt = np.zeros((rows, cols))
    nxt[1:-1, 1:-1] = k * ((grad * 0.25) * 1e-10) + C.astype(np.float64)
    nxt[0, 1:-1] = g[1, 1:-1]
    nxt[-1, 1:-1] = g[-2, 1:-1]
    nxt[:, 0] = g[:, 1]
    nxt[:, -1] = g[:, -2]
    return to_int(np.trunc(nxt))


def model_edge(image, edge, dx, dy, weight):
    g = np.asarray(image, dtype=np.int64)
    out = np.array(edge, dtype=np.float64)
    rdx, rdy = 1.0 / dx, 1.0 / dy
    C, N, S = g[1:-1, 1:-1], g[:-2, 1:-1], g[2:, 1:-1]
    W, E = g[1:-1, :-2], g[1:-1, 2:]
    NW, NE, SW, SE = g[:-2, :-2], g[:-2, 2:], g[2:, :-2], g[2:, 2:]

    def face(d, t):
        a = d.astype(np.float64) * rdx
        b = t.astype(np.float64) * rdy
        return a * a + b * b

    g_e = face(E - C, S + SE - N - NE)
    g_n = face(C - N, E + NE - W - NW)
    g_s = face(S - C, E + SE - W - SW)
    g_w = face(C - W, S + SW - N - NW)
    total = ((g_n + g_e) + g_s) + g_w
    out[1:-1, 1:-1] = 1.0 / (((total * 0.25) * float(np.float32(weight))) + 1.0)
    return out


def model_circle(rows, cols, center_row, center_col, circle_radius, h):
    i, j = np.mgrid[:rows, :cols]
    dc = (center_col - j).astype(np.float64)
    dr = (center_row - i).astype(np.float64)
    return (np.sqrt(dc * dc + dr * dr) - float(circle_radius)) * h


def window_slices(top, left, span, grow=0):
    return (slice(top - grow, top + span + 1 + grow), slice(left - grow, left + span + 1 + grow))


def model_evolve_step(phi, nxt, edge, top, left, span, h1, h2):
    """One step; returns new (phi, next)."""
    phi, nxt = np.array(phi), np.array(nxt)
    b, e = top, top + span + 1
    l, r = left, left + span + 1
    C = phi[b:e, l:r]
    N, S = phi[b - 1:e - 1, l:r], phi[b + 1:e + 1, l:r]
    W, E = phi[b:e, l - 1:r - 1], phi[b:e, l + 1:r + 1]
    NW, NE = phi[b - 1:e - 1, l - 1:r - 1], phi[b - 1:e - 1, l + 1:r + 1]
    SW, SE = phi[b + 1:e + 1, l - 1:r - 1], phi[b + 1:e + 1, l + 1:r + 1]
    gx = (edge[b:e, l + 1:r + 1] - edge[b:e, l - 1:r - 1]) / (h1 + h1)
    gy = (edge[b + 1:e + 1, l:r] - edge[b - 1:e - 1, l:r]) / (h2 + h2)
    dx = np.where(gx > 0, (E - C) / h1, (C - W) / h1)
    dy = np.where(gy > 0, (S - C) / h2, (C - N) / h2)
    r1, r2 = 1.0 / h1, 1.0 / h2

    def sq(x):
        return x * x

    q_e = sq((E - C) * r1) + sq((((S + SE) - N) - NE) * r2)
    q_n = sq((C - N) * r1) + sq((((E + NE) - W) - NW) * r2)
    q_w = sq((C - W) * r1) + sq((((S + SW) - N) - NW) * r2)
    q_s = sq((S - C) * r1) + sq((((E + SE) - W) - SW) * r2)
    grad = np.sqrt((((q_n + q_e) + q_s) + q_w) * 0.25 + EPS)
    n_s = (1.0 / np.sqrt(q_s + EPS)) * (S - C)
    n_n = (1.0 / np.sqrt(q_n + EPS)) * (C - N)
    n_e = (1.0 / np.sqrt(q_e + EPS)) * (E - C)
    n_w = (1.0 / np.sqrt(q_w + EPS)) * (C - W)
    kappa = (n_s - n_n) * (1.0 / (h2 * h2)) + (n_e - n_w) * (1.0 / (h1 * h1))
    m = grad * (edge[b:e, l:r] * EVOLVE_DT)
    nxt[b:e, l:r] = kappa * (m + m) + (((dy * gy) + (dx * gx)) * EVOLVE_DT + C)
    phi[b:e, l:r] = nxt[b:e, l:r]
    return phi, nxt


def model_reinit(phi, top, left, span, h1, h2, steps):
    """`steps` steps on full-size zero grids, padded by one pixel so that the
    corner rules of a span-0 window read 0.0 outside it."""
    rows, cols = phi.shape
    t, l = top + 1, left + 1  # padded coordinates
    start = np.zeros((rows + 2, cols + 2))
    start[1:-1, 1:-1] = phi
    prev, nxt = np.zeros_like(start), np.zeros_like(start)
    prev[t:t + span + 1, l:l + span + 1] = start[t:t + span + 1, l:l + span + 1]
    ib, ie, jb, je = t + 1, t + span, l + 1, l + span  # inner part
    phi0 = start[ib:ie, jb:je]
    s = phi0 / np.sqrt(phi0 * phi0 + EPS)
    for _ in range(steps):
        if span >= 2:
            C = prev[ib:ie, jb:je]
            bx = (C - prev[ib:ie, jb - 1:je - 1]) / h1
            fx = (prev[ib:ie, jb + 1:je + 1] - C) / h1
            by = (C - prev[ib - 1:ie - 1, jb:je]) / h2
            fy = (prev[ib + 1:ie + 1, jb:je] - C) / h2

            def mx(x):  # std::max(0.0, x)
                return np.where(0.0 < x, x, 0.0)

            def mn(x):  # std::min(0.0, x)
                return np.where(x < 0.0, x, 0.0)

            pos = s > 0
            a = np.where(pos, mx(bx), mx(fx))
            b = np.where(pos, mn(fx), mn(bx))
            c = np.where(pos, mx(by), mx(fy))
            d = np.where(pos, mn(fy), mn(by))
            gx = np.where(-b > a, b, a)
            gy = np.where(-d > c, d, c)
            G = np.sqrt(gy * gy + gx * gx)
            nxt[ib:ie, jb:je] = (1 - G) * (s * REINIT_DT) + C
        cs = slice(l + 1, l + span)
        rs = slice(t + 1, t + span)
        nxt[t, cs] = prev[t + 1, cs]
        nxt[t + span, cs] = prev[t + span - 1, cs]
        nxt[rs, l] = prev[rs, l + 1]
        nxt[rs, l + span] = prev[rs, l + span - 1]
        nxt[t, l] = prev[t, l + 1]
        nxt[t, l + span] = prev[t, l + span - 1]
        nxt[t + span, l] = prev[t + span - 1, l + 1]
        nxt[t + span, l + span] = prev[t + span - 1, l + span - 1]
        prev[t:t + span + 1, l:l + span + 1] = nxt[t:t + span + 1, l:l + span + 1]
    out = start.copy()
    out[t:t + span + 1, l:l + span + 1] = nxt[t:t + span + 1, l:l + span + 1]
    return out[1:-1, 1:-1]


def f32(x):
    return np.float32(x)


def model_window(rows, cols, radius, inner_radius, center_row, center_col):
    radius, inner_radius = f32(radius), f32(inner_radius)
    top = int(np.trunc((f32(center_row) - radius) - f32(15.0)))
    left = int(np.trunc((f32(center_col) - radius) - f32(15.0)))
    span = int(np.trunc((radius + f32(15.0)) + (radius + f32(15.0))))
    h = 1.0 / float(max(rows, cols))
    shift = float(radius - inner_radius) * h
    return top, left, span, int(np.trunc(radius)), h, shift


def model_level_set(image, radius, inner_radius, center_row, center_col, w_out, w_in,
                    smoothing, outer, inner, reinit):
    rows, cols = image.shape
    top, left, span, circle_radius, h, shift = model_window(
        rows, cols, radius, inner_radius, center_row, center_col)
    win = window_slices(top, left, span)
    assert np.array_equal(image, np.trunc(image))  # whole values: the rounding is the identity
    g = model_equalize(to_int(image), top, left, span)
    for _ in range(smoothing):
        g = model_smoothing_step(g)
    edge = model_edge(g, np.zeros((rows, cols)), h, h, w_out)
    phi_outer = model_circle(rows, cols, center_row, center_col, circle_radius, h)
    result = np.zeros((rows, cols))
    for _ in range(outer):
        phi_outer, result = model_evolve_step(phi_outer, result, edge, top, left, span, h, h)
    phi_outer = model_reinit(phi_outer, top, left, span, h, h, reinit)
    phi_inner = np.zeros((rows, cols))
    phi_inner[win] = phi_outer[win] + shift
    edge = model_edge(g, edge, h, h, w_in)
    for _ in range(inner):
        phi_inner, result = model_evolve_step(phi_inner, result, edge, top, left, span, h, h)
    result[win] = np.where(phi_inner[win] < 0, -phi_inner[win], phi_outer[win])
    result = model_reinit(result, top, left, span, h, h, reinit)
    result = np.where(result > 10.0 * h, 10.0 * h, result)
    result = np.where(-10.0 * h > result, -10.0 * h, result)
    return result


# ------------------------------------------------------------- fixtures

@pytest.fixture
def rng():
    return np.random.default_rng(20240604)


def grey_image(rng, rows, cols, high=256):
    return rng.integers(0, high, size=(rows, cols)).astype(np.float64)


def awkward_phi(rng, rows, cols, h):
    """Signed-distance-like values with ties, exact and negative zeros and a
    few rough pixels."""
    phi = np.round(rng.normal(0.0, 6.0, (rows, cols)), 1) * h
    phi.flat[rng.integers(0, phi.size, 6)] = 0.0
    phi.flat[rng.integers(0, phi.size, 3)] = -0.0
    phi.flat[rng.integers(0, phi.size, 3)] *= 1e3
    return phi


def ring_phantom(size, r_out=14.0, r_in=8.0, bright=200.0, dark=20.0):
    c = size // 2
    y, x = np.mgrid[:size, :size]
    d = np.hypot(y - c, x - c)
    return np.where((d < r_out) & (d > r_in), bright, dark)


def window_mask(shape, top, left, span):
    mask = np.zeros(shape, dtype=bool)
    mask[window_slices(top, left, span)] = True
    return mask


# ------------------------------------------------- stages against models

EQUALIZE_CASES = {
    # name: (image builder, top, left, span)
    "uncapped": (lambda r: grey_image(r, 9, 11, 150), 2, 3, 5),
    "max exactly 200": (lambda r: np.pad(grey_image(r, 7, 7, 200), 1, constant_values=200.0), 1, 1, 6),
    "capped, bright outside and inside": (lambda r: grey_image(r, 10, 8, 256), 2, 1, 5),
    "whole image": (lambda r: grey_image(r, 6, 6, 256), 0, 0, 5),
    "single pixel": (lambda r: grey_image(r, 5, 5, 256), 2, 2, 0),
    "all zero": (lambda r: np.zeros((6, 6)), 1, 1, 3),
}


@pytest.mark.parametrize("name", EQUALIZE_CASES)
def test_equalize_window_matches_model(rng, name):
    build, top, left, span = EQUALIZE_CASES[name]
    image = build(rng)
    out = stages.equalize_window(image, top, left, span)
    assert np.array_equal(out, model_equalize(image, top, left, span))
    outside = ~window_mask(image.shape, top, left, span)
    assert np.array_equal(out[outside], image[outside])


SMOOTHING_CASES = {
    "grey 7x9": lambda r: grey_image(r, 7, 9),
    "tall 12x5 (f from rows)": lambda r: grey_image(r, 12, 5),
    "3x3": lambda r: grey_image(r, 3, 3),
    # 32-bit extremes: differences and four-term sums overflow int32.
    "int32 extremes": lambda r: r.choice([INT_MIN, 2147483647, 0, 1, -7], size=(6, 7)).astype(np.float64),
    "large steps": lambda r: (r.integers(-10**8, 10**8, size=(8, 8))).astype(np.float64),
}


@pytest.mark.parametrize("steps", [1, 2, 5])
@pytest.mark.parametrize("name", SMOOTHING_CASES)
def test_integer_curvature_flow_matches_model(rng, name, steps):
    image = SMOOTHING_CASES[name](rng)
    expected = image.astype(np.int64)
    for _ in range(steps):
        expected = model_smoothing_step(expected)
    assert np.array_equal(stages.integer_curvature_flow(image, steps), expected)


EDGE_CASES = {
    # name: (image builder, dx, dy, weight)
    "grey, h": (lambda r: grey_image(r, 8, 10), 1 / 10, 1 / 10, 0.5),
    "unequal spacings": (lambda r: grey_image(r, 6, 9), 0.3, 1 / 7, 1.7),
    "int32 extremes": (lambda r: r.choice([INT_MIN, 2147483647, 0, 3], size=(5, 6)).astype(np.float64),
                       1 / 6, 1 / 6, 0.1),
    "negative weight": (lambda r: grey_image(r, 5, 5), 0.2, 0.2, -3.0),
    "single-precision weight": (lambda r: grey_image(r, 5, 7), 0.2, 0.2, 0.1),
}


@pytest.mark.parametrize("name", EDGE_CASES)
def test_edge_indicator_matches_model(rng, name):
    build, dx, dy, weight = EDGE_CASES[name]
    image = build(rng)
    before = rng.normal(size=image.shape)  # the border must keep these
    out = stages.edge_indicator(image, before, dx, dy, weight)
    assert_bit_equal(out, model_edge(image, before, dx, dy, weight), any_nan=True)


@pytest.mark.parametrize("rows, cols, centre, radius, h", [
    (9, 13, (4, 6), 3, 1 / 13),
    (7, 5, (-20, 40), 2, 0.125),  # centre outside the grid
    (6, 6, (2, 3), 0, 1 / 6),
    (5, 8, (2, 2), -4, 0.3),
])
def test_circle_level_set_matches_model(rows, cols, centre, radius, h):
    out = stages.circle_level_set(rows, cols, centre[0], centre[1], radius, h)
    assert_bit_equal(out, model_circle(rows, cols, centre[0], centre[1], radius, h), any_nan=True)


def evolve_case_grids(rng, name):
    rows, cols, h = 11, 12, 1 / 12
    phi = awkward_phi(rng, rows, cols, h)
    edge = np.round(rng.uniform(0.05, 1.0, (rows, cols)), 2)
    edge[:4, :5] = 0.7  # flat patch: zero slopes take the backward differences
    nxt = rng.normal(size=(rows, cols))  # outside the window it must survive
    if name == "circle on flat edge":
        phi = model_circle(rows, cols, 5, 6, 3, h)
        edge = np.ones((rows, cols))
    elif name == "non-finite":
        phi.flat[[20, 41]] = [np.inf, np.nan]
        edge.flat[57] = np.nan
    elif name == "huge values":
        phi *= 1e150  # squares overflow
    return phi, nxt, edge, h


EVOLVE_WINDOWS = {"inside": (2, 3, 5), "ring on the border": (1, 1, 8), "span 0": (4, 4, 0)}


@pytest.mark.parametrize("steps", [1, 2, 6])
@pytest.mark.parametrize("window", EVOLVE_WINDOWS)
@pytest.mark.parametrize("name", ["awkward", "circle on flat edge", "non-finite", "huge values"])
def test_evolve_contour_matches_model(rng, name, window, steps):
    phi, nxt, edge, h = evolve_case_grids(rng, name)
    top, left, span = EVOLVE_WINDOWS[window]
    h1, h2 = h, h * 1.25 if name == "awkward" else h
    with np.errstate(all="ignore"):
        want_phi, want_next = phi, nxt
        for _ in range(steps):
            want_phi, want_next = model_evolve_step(want_phi, want_next, edge, top, left, span, h1, h2)
    got_phi, got_next = stages.evolve_contour(phi, nxt, edge, top, left, span, h1, h2, steps)
    assert_bit_equal(got_phi, want_phi, any_nan=True)
    assert_bit_equal(got_next, want_next, any_nan=True)


REINIT_CASES = {
    # name: (top, left, span, h1, h2)
    "inside": (1, 2, 6, 1 / 10, 1 / 10),
    "whole grid, unequal spacings": (0, 0, 8, 0.1, 0.13),
    "span 2": (3, 3, 2, 1 / 10, 1 / 10),
    "span 1": (2, 5, 1, 1 / 10, 1 / 10),
    "span 0": (4, 4, 0, 1 / 10, 1 / 10),
}


@pytest.mark.parametrize("steps", [1, 2, 7])
@pytest.mark.parametrize("name", REINIT_CASES)
def test_reinitialize_window_matches_model(rng, name, steps):
    top, left, span, h1, h2 = REINIT_CASES[name]
    phi = awkward_phi(rng, 9, 10, h1)
    phi.flat[[11, 23]] = [np.nan, np.inf]
    with np.errstate(all="ignore"):
        want = model_reinit(phi, top, left, span, h1, h2, steps)
    assert_bit_equal(stages.reinitialize_window(phi, top, left, span, h1, h2, steps), want, any_nan=True)


@pytest.mark.parametrize("args", [
    # image builder, radius, inner_radius, centre, weights
    (lambda r: grey_image(r, 44, 47, 256), 3.4, 1.5, (21, 22), (0.5, 2.0)),
    (lambda r: grey_image(r, 40, 44, 150), 2.0, 2.0, (19, 21), (1.0, 0.25)),
    (lambda r: np.pad(ring_phantom(30, 6, 3), 4, constant_values=20.0), 1.6, -1.0, (19, 18), (0.5, 0.5)),
])
def test_level_set_with_few_steps_matches_model(rng, args):
    """The composition: stage order, arguments, shift, combination and clamp."""
    build, radius, inner_radius, (cr, cc), (w_out, w_in) = args
    image = build(rng)
    counts = (2, 3, 2, 4)
    got = stages.level_set_steps(image, radius, inner_radius, cr, cc, w_out, w_in, *counts)[0]
    with np.errstate(all="ignore"):
        want = model_level_set(image, radius, inner_radius, cr, cc, w_out, w_in, *counts)
    assert_bit_equal(got, want, any_nan=True)


# ------------------------------------------------- stage edge cases

def test_equalize_200_is_uncapped_and_201_capped():
    image = np.full((8, 8), 10.0)
    image[2, 2], image[3, 3] = 0.0, 150.0
    image[0, 0] = 200.0  # the maximum, outside the window
    out = stages.equalize_window(image, 1, 1, 5)
    assert out[3, 3] == 200  # largest window value maps to exactly the scale, 200 from max_level

    image[0, 0], image[4, 4] = 230.0, 201.0  # capped: 201 inside is zeroed first
    out = stages.equalize_window(image, 1, 1, 5)
    assert out[0, 0] == 230  # above 200 outside the window: kept
    assert out[4, 4] == out[2, 2] >= 1  # like the 0 pixel, and a 0 maps to at least 1
    assert out[3, 3] == 200


@pytest.mark.parametrize("value, image_max, expected", [(37, 90, 90), (5, 250, 200), (0, 0, 0)])
def test_equalize_constant_window_maps_to_scale(value, image_max, expected):
    image = np.full((7, 7), float(value))
    image[0, 6] = image_max
    out = stages.equalize_window(image, 1, 1, 4)
    assert np.all(out[1:6, 1:6] == expected)


def test_smoothing_keeps_a_constant_image():
    image = np.full((6, 9), 117.0)
    assert np.array_equal(stages.integer_curvature_flow(image, 30), image)


def test_smoothing_drifts_by_whole_units_and_trails_its_borders(rng):
    image = np.full((9, 9), 50.0)
    image[4, 4], image[2, 6] = 100.0, 0.0  # a peak, and a zero pit
    for steps in (1, 2, 3):
        out = stages.integer_curvature_flow(image, steps)
        assert out[4, 4] == 100 - steps  # a small negative increment truncates to one unit down
        assert out[2, 6] == 0  # 0 plus anything in (-1, 1) stays 0
    image = grey_image(rng, 7, 8)
    out = stages.integer_curvature_flow(image, 1)
    assert np.array_equal(out[0, 1:-1], image[1, 1:-1])
    assert np.array_equal(out[-1, 1:-1], image[-2, 1:-1])
    assert np.array_equal(out[:, 0], image[:, 1])  # corners included: (0, 0) takes (0, 1)
    assert np.array_equal(out[:, -1], image[:, -2])


def test_edge_indicator_border_stays_zero_when_recomputed(rng):
    image = grey_image(rng, 7, 9)
    first = stages.edge_indicator(image, np.zeros(image.shape), 1 / 9, 1 / 9, 0.5)
    second = stages.edge_indicator(image, first, 1 / 9, 1 / 9, 3.0)
    for edge in (first, second):
        assert not edge[[0, -1], :].any() and not edge[:, [0, -1]].any()
        assert (edge[1:-1, 1:-1] > 0).all()
    assert not np.array_equal(first, second)


def test_edge_indicator_is_one_where_flat_or_unweighted(rng):
    zero = np.zeros((6, 6))
    assert np.all(stages.edge_indicator(np.full((6, 6), 80.0), zero, 0.1, 0.1, 7.0)[1:-1, 1:-1] == 1.0)
    assert np.all(stages.edge_indicator(grey_image(rng, 6, 6), zero, 0.1, 0.1, 0.0)[1:-1, 1:-1] == 1.0)


def test_edge_indicator_single_bright_pixel_lowers_only_its_neighbourhood():
    image = np.full((9, 9), 30.0)
    image[4, 4] = 90.0
    edge = stages.edge_indicator(image, np.zeros((9, 9)), 1 / 9, 1 / 9, 0.5)
    lowered = np.zeros((9, 9), dtype=bool)
    lowered[3:6, 3:6] = True
    assert (edge[lowered] < 1.0).all()
    assert (edge[1:-1, 1:-1][~lowered[1:-1, 1:-1]] == 1.0).all()


def test_circle_exact_values():
    h = 1 / 50
    phi = stages.circle_level_set(40, 50, 20, 22, 7, h)
    assert phi[20, 22] == -7 * h
    assert phi[20, 29] == 0.0 and phi[13, 22] == 0.0
    assert [phi[20, 29 + k] for k in range(1, 5)] == [k * h for k in range(1, 5)]


@pytest.fixture
def evolve_grids(rng):
    rows, cols, h = 12, 13, 1 / 13
    return (model_circle(rows, cols, 6, 6, 3, h) + rng.normal(0, 1e-3, (rows, cols)),
            rng.normal(size=(rows, cols)), rng.uniform(0.2, 1.0, (rows, cols)), h)


@pytest.mark.parametrize("steps", [0, -3])
def test_evolve_no_steps_changes_nothing(evolve_grids, steps):
    phi, nxt, edge, h = evolve_grids
    got_phi, got_next = stages.evolve_contour(phi, nxt, edge, 2, 2, 7, h, h, steps)
    assert_bit_equal(got_phi, phi, any_nan=True)
    assert_bit_equal(got_next, nxt, any_nan=True)


def test_evolve_keeps_the_ring_and_everything_outside(evolve_grids):
    phi, nxt, edge, h = evolve_grids
    top, left, span = 2, 3, 6
    got_phi, got_next = stages.evolve_contour(phi, nxt, edge, top, left, span, h, h, 7)
    inside = window_mask(phi.shape, top, left, span)
    assert_bit_equal(got_phi[~inside], phi[~inside], any_nan=True)
    assert_bit_equal(got_next[~inside], nxt[~inside], any_nan=True)
    assert_bit_equal(got_phi[inside], got_next[inside], any_nan=True)
    assert not np.array_equal(got_phi[inside], phi[inside])


def test_evolve_constant_phi_is_still_and_circle_shrinks():
    h = 1 / 20
    flat = np.full((20, 20), 0.3)
    got, _ = stages.evolve_contour(flat, np.zeros_like(flat), np.ones_like(flat), 1, 1, 17, h, h, 5)
    assert np.array_equal(got, flat)
    circle = model_circle(20, 20, 10, 10, 5, h)
    got, _ = stages.evolve_contour(circle, np.zeros_like(circle), np.ones_like(circle), 1, 1, 17, h, h, 5)
    on_contour = np.abs(circle) < 0.5 * h
    assert (got[on_contour] > circle[on_contour]).all()


def test_reinit_keeps_unit_ramp_for_one_step_then_borders_bend_it():
    h = 0.1
    ramp = np.tile(np.arange(10.0) * h + 0.05, (8, 1))  # positive: characteristics come from the left
    one = stages.reinitialize_window(ramp, 1, 1, 6, h, h, 1)
    assert np.array_equal(one[2:7, 2:7], ramp[2:7, 2:7])
    three = stages.reinitialize_window(ramp, 1, 1, 6, h, h, 3)
    assert (three[2:7, 2] != ramp[2:7, 2]).all()  # next to the flattened left border
    assert np.array_equal(three[2:7, 5:7], ramp[2:7, 5:7])  # not reached yet


def test_reinit_zero_pixels_never_move(rng):
    phi = awkward_phi(rng, 9, 9, 0.1)
    phi[3, 4] = phi[5, 5] = 0.0
    out = stages.reinitialize_window(phi, 0, 0, 8, 0.1, 0.1, 40)
    assert out[3, 4] == 0.0 and out[5, 5] == 0.0


def test_reinit_border_and_corners_take_the_last_step_but_one(rng):
    phi = awkward_phi(rng, 10, 10, 0.1)
    top, left, span = 1, 2, 6
    before = stages.reinitialize_window(phi, top, left, span, 0.1, 0.1, 4)
    after = stages.reinitialize_window(phi, top, left, span, 0.1, 0.1, 5)
    b, r = top + span, left + span
    assert np.array_equal(after[top, left + 1:r], before[top + 1, left + 1:r])
    assert np.array_equal(after[b, left + 1:r], before[b - 1, left + 1:r])
    assert np.array_equal(after[top + 1:b, left], before[top + 1:b, left + 1])
    assert np.array_equal(after[top + 1:b, r], before[top + 1:b, r - 1])
    assert after[top, left] == before[top, left + 1]
    assert after[top, r] == before[top, r - 1]
    assert after[b, left] == before[b - 1, left + 1]
    assert after[b, r] == before[b - 1, r - 1]
    outside = ~window_mask(phi.shape, top, left, span)
    assert_bit_equal(after[outside], phi[outside], any_nan=True)


def test_reinit_span_zero_reads_zero_next_to_the_window(rng):
    phi = awkward_phi(rng, 5, 5, 0.1)
    phi[2, 2] = 0.7
    out = stages.reinitialize_window(phi, 2, 2, 0, 0.1, 0.1, 1)
    assert out[2, 2] == 0.0
    out[2, 2] = phi[2, 2]
    assert_bit_equal(out, phi, any_nan=True)


# ------------------------------------------------- the operation

FEW_STEPS = (2, 3, 2, 4)  # smoothing, outer, inner, reinitialisation


@pytest.mark.parametrize("rows, cols, radius, centre, expected", [
    (100, 100, 20.7, (50, 50), (14, 14, 71, 20)),  # the circle uses 20, the window 20.7
    (90, 120, 10.0, (30, 70), (5, 45, 50, 10)),
    (80, 80, 4.99, (30, 31), (10, 11, 39, 4)),
])
def test_window_follows_the_single_precision_rule(rows, cols, radius, centre, expected):
    top, left, span, circle_radius, h, _ = stages.level_set_window(rows, cols, radius, 1.0, *centre)
    assert (top, left, span, circle_radius) == expected
    assert h == 1.0 / max(rows, cols)


@pytest.mark.parametrize("name, radius, inner_radius, centre", [
    ("radius 20.7", 20.7, 14.2, (40, 41)),
    ("inner radius equal to radius", 6.0, 6.0, (24, 45)),
    ("non-square, centre row first", 5.5, 2.0, (24, 52)),
])
def test_level_set_few_steps_window_and_model(rng, name, radius, inner_radius, centre):
    image = grey_image(rng, 82, 90) if name == "radius 20.7" else grey_image(rng, 50, 80)
    got = stages.level_set_steps(image, radius, inner_radius, *centre, 0.5, 1.5, *FEW_STEPS)[0]
    top, left, span = stages.level_set_window(*image.shape, radius, inner_radius, *centre)[:3]
    nonzero = np.argwhere(got != 0.0)
    assert (nonzero.min(axis=0) == (top, left)).all() and (nonzero.max(axis=0) == (top + span, left + span)).all()
    with np.errstate(all="ignore"):
        assert_bit_equal(got, model_level_set(image, radius, inner_radius, *centre, 0.5, 1.5, *FEW_STEPS), any_nan=True)


def test_level_set_clamps_to_exactly_ten_pixels(rng):
    image = grey_image(rng, 90, 90)
    # inner_radius far below radius: the inner function is positive everywhere, so the
    # result is the outer one, down to -20 pixels at the centre and up beyond +10.
    got = stages.level_set_steps(image, 20.0, -40.0, 45, 45, 0.5, 0.5, *FEW_STEPS)[0]
    h = 1 / 90
    assert got.max() == 10.0 * h and got.min() == -10.0 * h
    assert got[45, 45] == -10.0 * h


# Each row: arguments after the image, the image, and words the message must contain.
def _image(rows, cols, value=50.0):
    return np.full((rows, cols), value)


PRECONDITIONS = {
    "rank 1": (np.zeros(64), (10.0, 5.0, 30, 30), ["rank 2", "rank 1"]),
    "rank 3": (np.zeros((64, 64, 1)), (10.0, 5.0, 30, 30), ["rank 3"]),
    "rank 0": (np.float64(3.0), (10.0, 5.0, 30, 30), ["rank 0"]),
    "NaN radius": (_image(64, 64), (math.nan, 5.0, 30, 30), ["radius", "finite"]),
    "infinite radius": (_image(64, 64), (1e39, 5.0, 30, 30), ["radius", "finite"]),
    "corner beyond int": (_image(64, 64), (3e9, 5.0, 30, 30), ["top row", "32-bit"]),
    "span beyond int": (_image(64, 64), (1.2e9, 5.0, 2147483647, 2147483647), ["span", "32-bit"]),
    "top beyond int": (_image(64, 64), (10.0, 5.0, 2147483647, 30), ["top row", "32-bit"]),
    "negative span": (_image(64, 64), (-20.0, 5.0, 30, 30), ["span -10", "negative"]),
    "top ring outside": (_image(64, 64), (10.0, 5.0, 25, 30), ["rows 0..50", "64 x 64"]),
    "bottom ring outside": (_image(64, 64), (10.0, 5.0, 38, 30), ["rows 13..63", "64 x 64"]),
    "left ring outside": (_image(64, 80), (10.0, 5.0, 30, 25), ["columns 0..50", "64 x 80"]),
    "right ring outside": (_image(64, 80), (10.0, 5.0, 30, 54), ["columns 29..79", "64 x 80"]),
    "image of 2 x 2": (_image(2, 2), (1.0, 2.0, 3, 4), ["2 x 2"]),
    "empty image": (np.zeros((0, 5)), (1.0, 2.0, 3, 4), ["0 x 5"]),
    "negative grey in window": (None, (10.0, 5.0, 30, 30), ["-1", "row 30, column 31"]),
    "NaN in window": (None, (10.0, 5.0, 30, 30), ["-2147483648", "row 30, column 31"]),
    "negative image": (_image(64, 64, -3.0), (10.0, 5.0, 30, 30), ["largest", "-3"]),
}


@pytest.mark.parametrize("name", PRECONDITIONS)
def test_level_set_refuses_with_value_error(name):
    image, (radius, inner, row, col), words = PRECONDITIONS[name]
    if image is None:
        image = _image(64, 64)
        image[30, 31] = -0.5 if name.startswith("negative") else math.nan  # -0.5 rounds to -1
    with pytest.raises(ValueError) as caught:
        qelto.level_set(image, radius, inner, row, col, 0.5, 0.5)
    for word in words:
        assert word in str(caught.value)


def test_level_set_accepts_its_argument_types_only():
    with pytest.raises(ValueError):  # converted fine; the window does not fit a 2 x 2 image
        qelto.level_set(_image(2, 2), 1.0, 2.0, 3, 4, 5.0, 6.0)
    with pytest.raises(TypeError):
        qelto.level_set(_image(2, 2), 1.0, 2.0, 3.0, 4, 5.0, 6.0)
    with pytest.raises(TypeError):
        qelto.level_set(_image(2, 2), 1.0, 2.0, 3, 4, 5.0)


def test_small_negative_grey_rounds_to_zero_and_is_accepted():
    image = _image(64, 64)
    image[30, 31] = -0.4
    image[0, 0] = -7.0  # outside the window negative values are allowed
    stages.level_set_steps(image, 10.0, 5.0, 30, 30, 0.5, 0.5, *FEW_STEPS)


# ------------------------------------------------- divergence warning (full calls)

def ring_case(size):
    """A ring phantom with the circle started inside the bright ring."""
    return ring_phantom(size, 14.0, 8.0), (11.0, 9.0, size // 2, size // 2, 0.5, 0.5)


def call_recording(image, args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = qelto.level_set(image, *args)
    return result, [w for w in caught if issubclass(w.category, RuntimeWarning)]


def test_diverging_evolution_warns_and_returns_the_same_result():
    image, args = ring_case(240)
    result, caught = call_recording(image, args)
    assert len(caught) == 1
    text = str(caught[0].message)
    top, left, span = stages.level_set_window(240, 240, *args[:4])[:3]
    for words in ("240 x 240", f"rows {top}..{top + span}", f"columns {left}..{left + span}", "crop", "32 pixels"):
        assert words in text
    assert np.isfinite(result).all()  # the clamp hides it; only the warning tells
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        quiet = qelto.level_set(image, *args)
    assert_bit_equal(quiet, result, any_nan=True)


def test_non_finite_divergence_warns_and_an_error_filter_raises():
    image, args = ring_case(384)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="384 x 384"):
            qelto.level_set(image, *args)


@pytest.mark.parametrize("case", ["NaN pixel outside the window", "NaN edge weight"])
def test_non_finite_input_stays_silent(case):
    if case == "NaN pixel outside the window":
        image, args = ring_case(240)  # diverges, as above
        image[3, 5] = math.nan
    else:
        image, args = ring_case(128)
        args = args[:4] + (math.nan, 0.5)
    result, caught = call_recording(image, args)
    assert caught == []
    if case == "NaN edge weight":  # the evolved function is NaN, yet the input is to blame
        assert stages.level_set_steps(image, *args, *FEW_STEPS)[1] == math.inf


def zero_crossings(line):
    """Where a 1-D profile changes sign, by linear interpolation."""
    return [k + line[k] / (line[k] - line[k + 1]) for k in range(len(line) - 1) if line[k] * line[k + 1] < 0]


def test_picture_like_ring_is_segmented_on_its_edges_without_warning(rng):
    """A bright ring (radii 8 and 14) on a dark noisy background, the circle started
    a pixel outside it: the result is negative on the ring, its zero contour on both edges."""
    size, centre = 128, (61, 66)
    i, j = np.mgrid[:size, :size]
    d = np.hypot(i - centre[0] - 0.3, j - centre[1] + 0.4)
    image = np.where((d < 14.0) & (d > 8.0), 180.0, 40.0) + rng.normal(0.0, 4.0, (size, size))
    result, caught = call_recording(image, (15.0, 9.0) + centre + (0.5, 0.5))
    assert caught == []
    h = 1 / size
    top, left, span = stages.level_set_window(size, size, 15.0, 9.0, *centre)[:3]
    inside = window_mask(image.shape, top, left, span)
    assert not result[~inside].any()
    assert result.max() <= 10 * h and result.min() >= -10 * h
    assert (result[(d > 9.5) & (d < 12.5)] < 0).all()  # on the ring
    assert (result[d < 5.0] > 0).all() and (result[inside & (d > 17.0)] > 0).all()
    r0, c0 = centre
    for ray in (result[r0, c0:], result[r0, c0::-1], result[r0:, c0], result[r0::-1, c0]):
        inner, outer = zero_crossings(ray[:25])
        assert abs(inner - 8.0) <= 2.0 and abs(outer - 14.0) <= 2.0
