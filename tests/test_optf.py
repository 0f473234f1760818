"""optf: TV optical flow in a box, backward warp; the solver checked bit for bit against a NumPy model."""

import math
import warnings

import numpy as np
import pytest

import _qelto_testing
import qelto
from conftest import assert_bit_equal, progress_during

EPS = float(np.float32(0.001))
TAU = float(np.float32(7e-8))
LAMBDA, ALPHA, BETA = 0.75, 4.5, 4.5


# --- model of one solver iteration, written from the formulas ----------------------------------

def model_iteration(U, V, M, T, row0, col0, size, h):
    r1, c1 = row0 + size, col0 + size
    inner = (slice(row0 + 1, r1), slice(col0 + 1, c1))

    def at(F, di, dj):
        return F[row0 + 1 + di:r1 + di, col0 + 1 + dj:c1 + dj]

    four_h, hh = 4.0 * h, h * h

    def edges(F):
        c, e, w, s, n = at(F, 0, 0), at(F, 0, 1), at(F, 0, -1), at(F, 1, 0), at(F, -1, 0)
        ne, nw, se, sw = at(F, -1, 1), at(F, -1, -1), at(F, 1, 1), at(F, 1, -1)
        return {
            "E": ((e - c) / h, (((s + se) - n) - ne) / four_h),
            "W": ((c - w) / h, (((s + sw) - nw) - n) / four_h),
            "S": ((s - c) / h, (((se + e) - w) - sw) / four_h),
            "N": ((c - n) / h, (((ne + e) - nw) - w) / four_h),
        }

    du, dv = edges(U), edges(V)
    g = {}
    for k in "EWSN":
        (un, uc), (vn, vc) = du[k], dv[k]
        g[k] = 1.0 / np.sqrt(((((un * un) + (uc * uc)) + (vn * vn)) + (vc * vc)) + EPS * EPS)

    def div(F):
        c, e, w, s, n = at(F, 0, 0), at(F, 0, 1), at(F, 0, -1), at(F, 1, 0), at(F, -1, 0)
        return (((e - c) * g["E"]) - ((c - w) * g["W"])) / hh + (((s - c) * g["S"]) - ((c - n) * g["N"])) / hh

    uc, vc = at(U, 0, 0), at(V, 0, 0)
    mc, me, mw, ms, mn = at(M, 0, 0), at(M, 0, 1), at(M, 0, -1), at(M, 1, 0), at(M, -1, 0)
    rho = ((((me - mc) / h) * uc) + (((ms - mc) / h) * vc)) + (at(T, 0, 0) - mc)
    new_u = uc + TAU * (((ALPHA * div(U)) - (BETA * uc)) - (((LAMBDA * rho) * (mc - mw)) / h))
    new_v = vc + TAU * (((ALPHA * div(V)) - (BETA * vc)) - (((LAMBDA * rho) * (mc - mn)) / h))

    def border(F, new):
        # Border cells first take a neighbour from the scratch grid (zero outside the
        # interior); then the scratch grid is copied back over all but the last box column.
        scratch = np.zeros_like(F)
        scratch[inner] = new
        out = F.copy()
        out[inner] = new
        for j in range(col0 + 1, c1):
            out[row0, j] = scratch[row0 + 1, j]
            out[r1, j] = scratch[r1 - 1, j]
        for i in range(row0 + 1, r1):
            out[i, col0] = scratch[i, col0 + 1]
            out[i, c1] = scratch[i, c1 - 1]
        out[r1, col0] = scratch[r1 - 1, col0 + 1]
        out[r1, c1] = scratch[r1 - 1, c1 - 1]
        out[row0, col0] = scratch[row0, col0 + 1]
        out[row0, c1] = scratch[row0, c1 - 1]
        out[row0:r1 + 1, col0:c1] = scratch[row0:r1 + 1, col0:c1]
        return out

    return border(U, new_u), border(V, new_v)


def model_flow(U, V, M, T, row0, col0, size, h, iterations):
    for _ in range(iterations):
        U, V = model_iteration(U, V, M, T, row0, col0, size, h)
    return U, V


def round_half_away(x):
    if not math.isfinite(x):
        return x
    whole = math.floor(abs(x))
    if abs(x) - whole >= 0.5:
        whole += 1
    return math.copysign(whole, x)


def model_warp(original, U, V, h):
    rows, cols = original.shape
    out = np.zeros((rows, cols))
    for i in range(rows):
        for j in range(cols):
            si = i - round_half_away(V[i, j] / h)
            sj = j - round_half_away(U[i, j] / h)
            if 0 <= si < rows and 0 <= sj < cols:
                v = original[int(si), int(sj)]
                r = round_half_away(v) if math.isfinite(v) else math.inf
                out[i, j] = float(int(r)) if -2.0**31 <= r < 2.0**31 else -2.0**31
    return out


# --- awkward inputs ---------------------------------------------------------------------------

def flow_inputs(kind, shape, seed):
    rng = np.random.default_rng(seed)
    h = 1.0 / max(shape)
    ulp = np.finfo(float).eps
    if kind == "mixed magnitudes":
        M = rng.standard_normal(shape) * 10.0 ** rng.integers(-6, 7, shape)
        T = rng.standard_normal(shape) * 10.0 ** rng.integers(-6, 7, shape)
        U = rng.standard_normal(shape) * 10.0 ** rng.integers(-9, 0, shape)
        V = rng.standard_normal(shape) * 10.0 ** rng.integers(-9, 0, shape)
    elif kind == "ulp steps":
        M = 1.0 + rng.integers(-3, 4, shape) * ulp
        T = 1.0 + rng.integers(-3, 4, shape) * ulp
        U = 0.1 * h * (1.0 + rng.integers(-2, 3, shape) * ulp)
        V = -0.1 * h * (1.0 + rng.integers(-2, 3, shape) * ulp)
    elif kind == "grey scaled":
        M = rng.integers(0, 256, shape) * float(max(shape))
        T = rng.integers(0, 256, shape) * float(max(shape))
        U = rng.standard_normal(shape) * 0.01
        V = rng.standard_normal(shape) * 0.01
    elif kind == "large and tiny":
        M = rng.uniform(-1, 1, shape) * 1e20
        T = rng.uniform(-1, 1, shape) * 1e-80
        U = rng.uniform(-1, 1, shape) * 1e-120
        V = rng.uniform(-1, 1, shape) * 1e-310  # subnormal
    elif kind == "smoothing only":
        # Constant M switches the data term off; near-zero cells next to large ones make the
        # smoothing update the leading bits of the result.
        M = np.full(shape, 7.0)
        T = rng.uniform(-50, 50, shape)
        scales = np.array([0.0, 1e-12, 1e-4, 1e-3, 3e-2])
        U = rng.standard_normal(shape) * scales[rng.integers(0, 5, shape)]
        V = rng.standard_normal(shape) * scales[rng.integers(0, 5, shape)]
    elif kind == "shared weights":
        # U's cross sums cancel (all cells near 0.3) and set the edge weights; V, zero or
        # tiny, is moved by those weights alone, so their low bits reach V's result.
        M = np.full(shape, -2.0)
        T = rng.uniform(-50, 50, shape)
        U = 0.3 + 1e-3 * rng.standard_normal(shape)
        V = np.where(rng.uniform(size=shape) < 0.4, 0.0, 1e-6 * rng.standard_normal(shape))
    else:
        raise AssertionError(kind)
    return U, V, M, T, h


KINDS = ["mixed magnitudes", "ulp steps", "grey scaled", "large and tiny", "smoothing only", "shared weights"]
BOXES = [((9, 11), (1, 2, 6)), ((8, 8), (0, 0, 7)), ((6, 9), (2, 3, 3)), ((7, 7), (2, 2, 2)), ((5, 6), (1, 1, 1))]


@pytest.mark.parametrize("iterations", [1, 2, 5])
@pytest.mark.parametrize("shape,box", BOXES)
@pytest.mark.parametrize("kind", KINDS)
def test_solver_matches_model_bit_for_bit(kind, shape, box, iterations):
    U, V, M, T, h = flow_inputs(kind, shape, seed=10 * KINDS.index(kind) + box[2])
    nu, nv = _qelto_testing.estimate_flow(U, V, M, T, *box, h, iterations)
    eu, ev = model_flow(U, V, M, T, *box, h, iterations)
    assert np.isfinite(eu).all() and np.isfinite(ev).all()
    assert_bit_equal(nu, eu)
    assert_bit_equal(nv, ev)


def test_solver_leaves_cells_outside_the_box_alone():
    U, V, M, T, h = flow_inputs("mixed magnitudes", (10, 12), seed=4)
    row0, col0, size = 2, 3, 5
    nu, nv = _qelto_testing.estimate_flow(U, V, M, T, row0, col0, size, h, 3)
    outside = np.ones(U.shape, bool)
    outside[row0:row0 + size + 1, col0:col0 + size + 1] = False
    assert_bit_equal(nu[outside], U[outside])
    assert_bit_equal(nv[outside], V[outside])
    # The box border follows its fixed rule: zero except the last column below the first row.
    for F in (nu, nv):
        box = F[row0:row0 + size + 1, col0:col0 + size + 1]
        assert not box[0].any() and not box[-1, :-1].any() and not box[:, 0].any()
        assert_bit_equal(box[1:-1, -1], box[1:-1, -2])
        assert box[-1, -1] == box[-2, -2] != 0


def test_box_without_interior_only_clears_the_box():
    U, V, M, T, h = flow_inputs("mixed magnitudes", (6, 6), seed=5)
    for size in (0, 1):
        nu, nv = _qelto_testing.estimate_flow(U, V, M, T, 2, 3, size, h, 4)
        for F, F0 in ((nu, U), (nv, V)):
            assert not F[2:3 + size, 3:4 + size].any()
            F0 = F0.copy()
            F0[2:3 + size, 3:4 + size] = 0.0
            assert_bit_equal(F, F0)


@pytest.mark.parametrize("case", ["zero field, equal images", "constant moving image"])
def test_solver_fixed_points(case):
    rng = np.random.default_rng(0)
    shape, h = (9, 9), 1.0 / 9
    zeros = np.zeros(shape)
    if case == "zero field, equal images":
        M = rng.uniform(0, 50, shape)
        nu, nv = _qelto_testing.estimate_flow(zeros, zeros, M, M, 0, 0, 8, h, 20)
        assert not nu.any() and not nv.any()
    else:
        # No data term: one iteration takes a locally constant field u to u + tau * (-beta * u).
        U = np.full(shape, 0.25)
        nu, nv = _qelto_testing.estimate_flow(U, -U, np.full(shape, 3.0), rng.uniform(0, 50, shape), 0, 0, 8, h, 1)
        assert nu[4, 4] == 0.25 + TAU * -(BETA * 0.25)
        assert nv[4, 4] == -0.25 + TAU * (BETA * 0.25)
        assert nu[4, 4] == pytest.approx(0.25 * (1 - TAU * BETA), rel=1e-15)


# --- warp -------------------------------------------------------------------------------------

ORIGINAL = np.arange(1.0, 31.0).reshape(5, 6)


@pytest.mark.parametrize("u,shift", [
    (0.5, 1), (-0.5, -1), (1.5, 2), (2.5, 3), (-2.5, -3), (0.49999999999999994, 0), (-0.49999999999999994, 0),
    (4.0, 4), (6.0, None), (-6.0, None), (np.nan, None), (np.inf, None), (-np.inf, None), (1e300, None),
    (-3e9, None),
])
def test_warp_rounds_halves_away_and_zeroes_outside(u, shift):
    # With h = 1 the displacement is in pixels; a column displacement of u samples column j - R(u).
    U = np.full(ORIGINAL.shape, u)
    V = np.zeros(ORIGINAL.shape)
    warped = _qelto_testing.warp(ORIGINAL, U, V, 1.0)
    expected = np.zeros(ORIGINAL.shape)
    if shift is not None:
        for j in range(6):
            if 0 <= j - shift < 6:
                expected[:, j] = ORIGINAL[:, j - shift]
    assert_bit_equal(warped, expected)
    # The row displacement works the same way along the other axis.
    assert_bit_equal(_qelto_testing.warp(ORIGINAL.T, V.T, U.T, 1.0), expected.T)


def test_warp_matches_model_on_awkward_fields():
    rng = np.random.default_rng(7)
    shape, h = (7, 9), 1.0 / 9
    original = rng.integers(-5, 6, shape) + rng.choice([0.0, 0.5, -0.5, 0.49999999999999994], shape)
    original[0, 0], original[1, 1], original[2, 2] = np.nan, 1e10, -np.inf
    U = (rng.integers(-4, 5, shape) + rng.choice([0.0, 0.5, -0.5, 0.49999999999999994], shape)) * h
    V = (rng.integers(-4, 5, shape) + rng.choice([0.0, 0.5, -0.5], shape)) * h
    U[3, 3], V[4, 4] = np.nan, np.inf
    warped = _qelto_testing.warp(original, U, V, h)
    assert_bit_equal(warped, model_warp(original, U, V, h))


# --- the operation ----------------------------------------------------------------------------

def blurred(shape, contrast, shift=0, seed=0):
    """A smooth picture with features of a few pixels, moved by `shift` columns."""
    rng = np.random.default_rng(seed)
    rows, cols = shape
    assert abs(shift) <= 4
    noise = rng.standard_normal((rows + 24, cols + 28))
    k = np.arange(-9, 10)
    kernel = np.exp(-k * k / 18.0)
    kernel /= kernel.sum()
    for axis in (0, 1):
        noise = np.apply_along_axis(lambda r: np.convolve(r, kernel, "same"), axis, noise)
    noise = (noise - noise.min()) / (noise.max() - noise.min())
    return contrast * noise[12:12 + rows, 16 - shift:16 - shift + cols]


@pytest.fixture(scope="module")
def registered():
    """One full optf call with radius 10.7 at (50, 60) on 90 x 100 images."""
    target = blurred((90, 100), 0.05, shift=1)
    moving = blurred((90, 100), 0.05)
    original = np.random.default_rng(3).uniform(-300, 300, (90, 100))
    original[::7, ::5] = 2.5
    inputs = [target, moving, original]
    kept = [a.copy() for a in inputs]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = qelto.optf(target, moving, original, 10.7, 50, 60)
    return inputs, kept, result


def test_box_placement():
    assert _qelto_testing.flow_box(10.7, 50, 60, 90, 100) == (24, 34, 51)
    assert _qelto_testing.flow_box(0.0, 40, 45, 90, 100) == (25, 30, 30)
    # Single precision and truncation toward zero: 0.9 gives 40 - 0.9 - 15 = 24.1 -> 24, size 31.8 -> 31.
    assert _qelto_testing.flow_box(0.9, 40, 40, 90, 100) == (24, 24, 31)


def test_result_tuple(registered):
    (target, moving, original), _, result = registered
    assert isinstance(result, tuple) and len(result) == 3
    for item in result:
        assert item.dtype == np.float64 and item.shape == (90, 100) and item.flags.c_contiguous


def test_displacement_lives_in_the_box(registered):
    _, _, (warped, U, V) = registered
    for F in (U, V):
        nonzero = np.argwhere(F != 0)
        # Box rows 24..75, columns 34..85; its first row and column stay zero.
        assert nonzero[:, 0].min() == 25 and nonzero[:, 0].max() == 75
        assert nonzero[:, 1].min() == 35 and nonzero[:, 1].max() == 85
        assert np.isfinite(F).all()


def test_warped_is_the_rounded_original_outside_the_box(registered):
    (_, _, original), _, (warped, U, V) = registered
    outside = np.ones(original.shape, bool)
    outside[24:76, 34:86] = False
    assert_bit_equal(warped[outside], np.array([float(int(round_half_away(x))) for x in original[outside]]))
    assert_bit_equal(warped, np.round(warped))  # integral everywhere


def test_result_is_solver_on_scaled_copies_then_warp(registered):
    (target, moving, original), _, (warped, U, V) = registered
    side, h = 100.0, 1.0 / 100
    U0, V0 = np.zeros(target.shape), np.zeros(target.shape)
    U0[25:75, 35:85] = 0.1 * h
    V0[25:75, 35:85] = -0.1 * h
    eu, ev = _qelto_testing.estimate_flow(U0, V0, moving * side, target * side, 24, 34, 51, h, 6000)
    assert_bit_equal(U, eu)
    assert_bit_equal(V, ev)
    assert_bit_equal(warped, _qelto_testing.warp(original, U, V, h))


def test_inputs_unchanged(registered):
    inputs, kept, _ = registered
    for a, b in zip(inputs, kept):
        assert_bit_equal(a, b)


def test_item_order_column_then_row_displacement():
    # A constant moving image leaves only the start (0.1 h, -0.1 h) and the smoothing, which
    # keeps its sign on an image this small (larger flat fields oscillate).
    shape = (20, 20)
    moving = np.full(shape, 0.02)
    target = blurred(shape, 0.02)
    warped, U, V = qelto.optf(target, moving, np.ones(shape), -10.0, 10, 10)  # box rows/cols 5..15
    inside = (slice(6, 15), slice(6, 15))
    assert (U[inside] > 0).all() and (V[inside] < 0).all()
    assert_bit_equal(warped, np.ones(shape))


def test_displacement_pointing_outside_gives_zero():
    # A column displacement of +1 pixel samples column j - 1: column 0 would need column -1.
    U = np.zeros((4, 4))
    U[:, 0] = 1.0 / 4
    warped = _qelto_testing.warp(np.full((4, 4), 9.0), U, np.zeros((4, 4)), 1.0 / 4)
    assert not warped[:, 0].any() and (warped[:, 1:] == 9.0).all()


# --- preconditions -----------------------------------------------------------------------------

SHAPE_MESSAGE = "^Target, moving and original images have different shapes\\.$"
img = np.zeros


@pytest.mark.parametrize("shapes", [
    ((40, 50), (40, 50), (40, 60)),
    ((40, 50), (40, 60), (40, 50)),
    ((40, 50), (40, 50), (40, 50, 1)),
    ((40, 50, 1), (40, 50), (40, 50)),
    ((40,), (40, 50), (40, 50)),
    ((), (40, 50), (40, 50)),
])
def test_different_shapes(shapes):
    arrays = [img(s) for s in shapes]
    with pytest.raises(ValueError, match=SHAPE_MESSAGE):
        qelto.optf(*arrays, 0.0, 20, 25)
    # The shape check comes first, even with a radius that is not finite.
    with pytest.raises(ValueError, match=SHAPE_MESSAGE):
        qelto.optf(*arrays, float("nan"), 20, 25)


@pytest.mark.parametrize("shape", [(40,), (40, 50, 1), ()])
def test_rank_other_than_two(shape):
    a = img(shape)
    with pytest.raises(ValueError, match="2-D"):
        qelto.optf(a, a, a, float("nan"), 20, 25)


@pytest.mark.parametrize("radius,row,col,what", [
    (float("nan"), 30, 30, "finite"),
    (float("inf"), 30, 30, "finite"),
    (-float("inf"), 30, 30, "finite"),
    (3e9, 30, 30, "32-bit"),
    (1e38, 30, 30, "32-bit"),
    (-3e9, 30, 30, "32-bit"),
    (0.0, 2147483647, 30, "32-bit"),
    (-15.5, 30, 30, "negative"),
    (-20.0, 30, 30, "negative"),
    (0.0, 14, 30, "inside"),
    (0.0, 30, 14, "inside"),
    (0.0, 45, 30, "inside"),
    (0.0, 30, 50, "inside"),
    (20.0, 30, 30, "inside"),
    (0.0, -2147483648, 30, "inside"),
])
def test_box_must_fit(radius, row, col, what):
    a = np.zeros((60, 65))
    with pytest.raises(ValueError, match=what) as error:
        qelto.optf(a, a, a, radius, row, col)
    message = str(error.value)
    assert "flow box" in message and "60 x 65" in message


def test_box_touching_the_last_row_and_column_is_accepted():
    a = blurred((31, 32), 0.01)
    _, U, _ = qelto.optf(a, a, a, 0.0, 15, 16)  # rows 0..30, columns 1..31
    assert U[1:30, 2:31].all()
    with pytest.raises(ValueError, match="inside"):
        qelto.optf(a, a, a, 0.0, 15, 17)


# --- lock and warnings -----------------------------------------------------------------------

def test_lock_is_released_while_solving():
    def solving(side):
        # The stable contrast falls with the square of the side; the box keeps its share of the image.
        a = blurred((side, side), 0.02 * (128 / side) ** 2)
        return lambda: qelto.optf(a, a, a, 0.3125 * side, side // 2, side // 2)

    assert progress_during(solving, 128) > 5


def test_warns_when_ordinary_contrast_diverges():
    target = blurred((40, 40), 255.0, shift=1)
    moving = blurred((40, 40), 255.0)
    with pytest.warns(RuntimeWarning, match=r"optf.*40 x 40.*smaller crop.*lower intensity"):
        _, U, V = qelto.optf(target, moving, moving, 2.0, 20, 20)
    assert not (np.isfinite(U).all() and np.abs(U).max() * 40 <= 34)


def test_no_warning_when_stable_or_input_is_nan():
    target = blurred((40, 40), 0.05, shift=1)
    moving = blurred((40, 40), 0.05)
    nan_target = target.copy()
    nan_target[20, 20] = np.nan
    nan_moving = moving.copy()
    nan_moving[3, 20] = np.nan  # on the box border, read by the stencil
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        qelto.optf(target, moving, moving, 2.0, 20, 20)
        _, U, _ = qelto.optf(nan_target, moving, moving, 2.0, 20, 20)
        assert np.isnan(U).any()
        _, U, _ = qelto.optf(target, nan_moving, moving, 2.0, 20, 20)
        assert np.isnan(U).any()


def test_warning_as_error_raises():
    target = blurred((40, 40), 255.0, shift=1)
    moving = blurred((40, 40), 255.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="optf"):
            qelto.optf(target, moving, moving, 2.0, 20, 20)
