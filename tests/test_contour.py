"""The zero-level contour mask."""
import numpy as np
import pytest

import qelto
from conftest import assert_bit_equal, assert_result_array

INF, NAN = np.inf, np.nan


def model(phi):
    """255 where the product with the pixel above or to the left is negative; first row and column 0."""
    phi = np.asarray(phi, dtype=np.float64)
    mask = np.zeros_like(phi)
    with np.errstate(all="ignore"):
        crossed = (phi[1:, 1:] * phi[:-1, 1:] < 0) | (phi[1:, 1:] * phi[1:, :-1] < 0)
    mask[1:, 1:] = np.where(crossed, 255.0, 0.0)
    return mask


@pytest.mark.parametrize("phi, expected", [
    ([[1, 1, 1], [1, -1, 1], [1, 1, 1]], [[0, 0, 0], [0, 255, 255], [0, 255, 0]]),
    # sign changes inside the first row and column are never marked
    ([[1, -1, 1], [-1, 1, 1]], [[0, 0, 0], [0, 255, 0]]),
    # zeros of either sign mark nothing, neither themselves nor their neighbours
    ([[1, 0.0, -1], [-0.0, -1, 1]], [[0, 0, 0], [0, 0, 255]]),
    # the product underflows to -0: no mark
    ([[1e-200, -1e-200], [-1e-200, 1e-200]], [[0, 0], [0, 0]]),
    # inf next to -1 marks; inf next to 0 gives NaN and does not; NaN marks nothing
    ([[-1, -1], [-1, INF]], [[0, 0], [0, 255]]),
    ([[0, 0], [0, INF]], [[0, 0], [0, 0]]),
    ([[-1, -1], [-1, NAN]], [[0, 0], [0, 0]]),
    ([[5, -3, 2, -1]], [[0, 0, 0, 0]]),
    ([[5], [-3], [2]], [[0], [0], [0]]),
], ids=["ring", "first row and column", "zeros", "underflow", "inf", "inf times zero", "nan", "one row", "one column"])
def test_contour_cases(phi, expected):
    result = qelto.vizualizace_krivky_vrstevnice(np.array(phi, dtype=np.float64))
    assert_result_array(result, np.shape(expected))
    assert_bit_equal(result, np.array(expected, dtype=np.float64))


@pytest.mark.parametrize("shape", [(7, 9), (1, 1), (2, 50), (64, 3)])
def test_contour_matches_model_on_random_signs(rng, shape):
    phi = rng.choice([-2.5, -1e-300, -0.0, 0.0, 1e-300, 3.0, INF, -INF, NAN], size=shape)
    kept = phi.copy()
    assert_bit_equal(qelto.vizualizace_krivky_vrstevnice(phi), model(phi))
    assert_bit_equal(phi, kept)


def test_contour_of_a_circle_is_a_closed_ring():
    i, j = np.mgrid[:41, :41]
    phi = np.hypot(i - 20, j - 20) - 12.0
    mask = qelto.vizualizace_krivky_vrstevnice(phi)
    assert set(np.unique(mask)) == {0.0, 255.0}
    marked = np.argwhere(mask == 255.0)
    radii = np.hypot(marked[:, 0] - 20, marked[:, 1] - 20)
    assert radii.min() > 10.5 and radii.max() < 13.5
    assert_bit_equal(mask, model(phi))
