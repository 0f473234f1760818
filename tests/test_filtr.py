"""filtr: 60 curvature-flow steps, checked bit for bit against a NumPy model."""

import warnings

import numpy as np
import pytest

import _qelto_testing
import qelto
from conftest import assert_bit_equal, progress_during


# --- model of one step, written from the formulas ------------------------------------------

def model_step(u):
    """One Jacobi step of the filter on a float64 array with at least 2 rows and 2 columns."""
    rows, cols = u.shape
    f32 = np.float32
    h = f32(1.0 / max(float(rows), float(cols)))
    q = f32(4.0) * h
    r = f32(1.0) / (h * h)
    eps = f32(1e-4) * f32(1e-4)
    h, q, r, eps = float(h), float(q), float(r), float(eps)

    c = u[1:-1, 1:-1]
    n, s = u[:-2, 1:-1], u[2:, 1:-1]
    w, e = u[1:-1, :-2], u[1:-1, 2:]
    nw, ne = u[:-2, :-2], u[:-2, 2:]
    sw, se = u[2:, :-2], u[2:, 2:]

    def sq(x):
        return x * x

    g_s = sq((((e + se) - w) - sw) / q) + sq((s - c) / h)
    g_w = sq((((s + sw) - nw) - n) / q) + sq((c - w) / h)
    g_n = sq((((ne + e) - nw) - w) / q) + sq((c - n) / h)
    g_e = sq((((s + se) - n) - ne) / q) + sq((e - c) / h)
    f_e = np.sqrt(1.0 / (g_e + eps)) * (e - c)
    f_w = np.sqrt(1.0 / (g_w + eps)) * (c - w)
    f_s = np.sqrt(1.0 / (g_s + eps)) * (s - c)
    f_n = np.sqrt(1.0 / (g_n + eps)) * (c - n)
    k = ((f_e - f_w) * r) + ((f_s - f_n) * r)
    m = (((np.sqrt(g_w) + np.sqrt(g_s)) + np.sqrt(g_n)) + np.sqrt(g_e)) * 0.25

    out = np.empty_like(u)
    out[1:-1, 1:-1] = (k * (m * 1.5e-8)) + c
    out[0, 1:-1] = u[1, 1:-1]
    out[-1, 1:-1] = u[-2, 1:-1]
    out[:, 0] = u[:, 1]
    out[:, -1] = u[:, -2]
    return out


def model(u, steps):
    for _ in range(steps):
        u = model_step(u)
    return u


# --- awkward images ------------------------------------------------------------------------

def awkward(kind, shape, seed):
    rng = np.random.default_rng(seed)
    if kind == "mixed magnitudes":
        return rng.standard_normal(shape) * 10.0 ** rng.integers(-9, 10, shape)
    if kind == "ulp steps":
        return 1.0 + rng.integers(-3, 4, shape) * np.finfo(float).eps
    if kind == "large":
        return rng.uniform(-1.0, 1.0, shape) * 1e100
    if kind == "tiny":
        return rng.uniform(-1.0, 1.0, shape) * 1e-200
    if kind == "grey":
        return rng.integers(0, 256, shape).astype(float)
    if kind == "edge plus noise":
        image = np.where(np.arange(shape[1]) < shape[1] // 2, 200.0, -3.5)[None, :].repeat(shape[0], 0)
        return image + rng.standard_normal(shape) * 1e-7
    if kind == "cancelling sums":
        # Zeros among near-equal large values: the tangential sums cancel and round, and a zero
        # centre lets the update's low bits through.
        near = 1e3 + rng.standard_normal(shape) * 1e-3
        return np.where(rng.uniform(size=shape) < 0.4, 0.0, near)
    raise AssertionError(kind)


KINDS = ["mixed magnitudes", "ulp steps", "large", "tiny", "grey", "edge plus noise", "cancelling sums"]
SHAPES = [(5, 7), (9, 4), (3, 3), (6, 6)]


@pytest.mark.parametrize("steps", [1, 2, 5])
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("kind", KINDS)
def test_steps_match_model_bit_for_bit(kind, shape, steps):
    image = awkward(kind, shape, seed=100 * KINDS.index(kind) + 10 * shape[0] + shape[1])
    native = _qelto_testing.curvature_flow(image, steps)
    expected = model(image, steps)
    assert np.isfinite(expected).all()
    assert_bit_equal(native, expected)


@pytest.mark.parametrize("kind", ["mixed magnitudes", "grey", "ulp steps"])
def test_filtr_is_sixty_model_steps(kind):
    image = awkward(kind, (7, 11), seed=3)
    assert_bit_equal(qelto.filtr(image), model(image, 60))


def test_longer_side_sets_the_spacing():
    # A 4 x 40 image and its transpose use the same h; both must match the model.
    image = awkward("grey", (4, 40), seed=5)
    assert_bit_equal(_qelto_testing.curvature_flow(image, 3), model(image, 3))
    assert_bit_equal(_qelto_testing.curvature_flow(image.T.copy(), 3), model(image.T.copy(), 3))


# --- edge cases ------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(2, 2), (2, 7), (7, 2), (3, 3), (6, 9)])
def test_constant_image_is_unchanged(shape):
    image = np.full(shape, -17.25)
    assert_bit_equal(qelto.filtr(image), image)


def test_two_rows_swap_with_end_cells_from_the_other_row():
    image = np.array([[0, 1, 2, 3, 4], [10, 11, 12, 13, 14]], dtype=float)
    expected = np.array([[11, 1, 2, 3, 13], [1, 11, 12, 13, 3]], dtype=float)
    assert_bit_equal(qelto.filtr(image), expected)
    # One step swaps the rows in the middle columns.
    one = _qelto_testing.curvature_flow(image, 1)
    assert_bit_equal(one, np.array([[1, 11, 12, 13, 3], [11, 1, 2, 3, 13]], dtype=float))


@pytest.mark.parametrize("shape", [(2, 2), (5, 2), (9, 2)])
def test_two_columns_come_back_as_given(shape):
    image = awkward("mixed magnitudes", shape, seed=11)
    assert_bit_equal(qelto.filtr(image), image)
    assert_bit_equal(_qelto_testing.curvature_flow(image, 1), image[:, ::-1].copy())


@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (3, 0), (1, 1), (1, 7), (6, 1)])
def test_fewer_than_two_rows_or_columns_come_back_unchanged(shape):
    image = awkward("mixed magnitudes", shape, seed=2)
    result = qelto.filtr(image)
    assert result.shape == shape
    assert_bit_equal(result, image)


def test_borders_trail_their_neighbours_by_one_step():
    image = awkward("grey", (8, 9), seed=4)
    final = qelto.filtr(image)
    before_last = _qelto_testing.curvature_flow(image, 59)
    assert_bit_equal(final[0, 1:-1], before_last[1, 1:-1])
    assert_bit_equal(final[-1, 1:-1], before_last[-2, 1:-1])
    assert_bit_equal(final[:, 0], before_last[:, 1])
    assert_bit_equal(final[:, -1], before_last[:, -2])
    # The interior moved on, so the border really is a step behind.
    assert not np.array_equal(final[1, 1:-1], before_last[1, 1:-1])


def test_layouts_and_input_left_alone():
    base = awkward("grey", (9, 12), seed=8)
    expected = qelto.filtr(base)
    kept = base.copy()
    views = [base.T.copy().T, np.asfortranarray(base), base[::-1, ::-1].copy()[::-1, ::-1]]
    for view in views:
        assert_bit_equal(qelto.filtr(view), expected)
    wide = np.zeros((9, 24))
    wide[:, ::2] = base
    assert_bit_equal(qelto.filtr(wide[:, ::2]), expected)
    assert_bit_equal(base, kept)


def test_result_array():
    result = qelto.filtr(np.ones((4, 5)))
    assert result.dtype == np.float64 and result.flags.c_contiguous and result.flags.writeable


@pytest.mark.parametrize("value", [np.zeros(5), np.zeros((3, 4, 2)), 3.0])
def test_rank_other_than_two_is_a_value_error(value):
    with pytest.raises(ValueError, match="2-D"):
        qelto.filtr(value)


def test_nan_spreads_only_to_its_neighbourhood():
    image = awkward("grey", (9, 9), seed=6)
    image[4, 4] = np.nan
    one = _qelto_testing.curvature_flow(image, 1)
    nan_cells = {tuple(x) for x in np.argwhere(np.isnan(one))}
    assert nan_cells == {(i, j) for i in range(3, 6) for j in range(3, 6)}


# --- lock and warnings -----------------------------------------------------------------------

def test_lock_is_released_while_smoothing():
    def smoothing(side):
        image = awkward("grey", (side, side), seed=1)
        return lambda: qelto.filtr(image)

    assert progress_during(smoothing, 600) > 5


def test_warns_when_a_finite_image_diverges():
    # Far above the stable side the high frequencies grow by orders of magnitude per step.
    image = awkward("grey", (8, 7000), seed=9)
    with pytest.warns(RuntimeWarning, match=r"filtr.*8 x 7000.*smaller"):
        qelto.filtr(image)


def test_warns_when_finite_values_overflow():
    image = awkward("large", (6, 6), seed=1) * 1e208
    assert np.isfinite(image).all()
    with pytest.warns(RuntimeWarning, match="filtr"):
        result = qelto.filtr(image)
    assert not np.isfinite(result).all()


def test_warning_as_error_raises():
    image = awkward("large", (6, 6), seed=1) * 1e208
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            qelto.filtr(image)


@pytest.mark.parametrize("make", [
    lambda: awkward("grey", (64, 300), seed=1),
    lambda: awkward("tiny", (12, 12), seed=1),
    lambda: np.where(np.eye(20) > 0, np.nan, awkward("grey", (20, 20), seed=1)),
    lambda: np.full((5, 5), np.inf),
], ids=["stable grey", "tiny", "nan input", "inf input"])
def test_no_warning_for_stable_or_non_finite_input(make):
    image = make()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        qelto.filtr(image)
