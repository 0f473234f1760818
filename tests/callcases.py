"""Valid calls of the public functions on small inputs, shared by the fuzz and robustness tests.

Each maker takes a NumPy generator and returns (function name, args). Functions that are not
built yet are left out by `available`.
"""
import numpy as np

import qelto


def available(names):
    return [name for name in names if hasattr(qelto, name)]


def call(name, args):
    return getattr(qelto, name)(*args)


def results_of(value):
    """The result arrays of one call, as a tuple."""
    return value if isinstance(value, tuple) else (value,)


def contour_case(rng, side=None):
    rows, cols = (side, side) if side else rng.integers(1, 40, size=2)
    phi = rng.choice([-2.0, -0.5, 0.0, 0.5, 3.0], size=(rows, cols)) + rng.normal(0, 0.1, (rows, cols))
    return "vizualizace_krivky_vrstevnice", (phi,)


def filtr_case(rng, side=None):
    rows, cols = (side, side) if side else rng.integers(2, 18, size=2)
    return "filtr", (rng.uniform(0, 255, (rows, cols)),)


def optf_case(rng, side=None):
    # radius 0 gives a 31 x 31 flow box; a 33 x 33 image holds it with a free ring.
    side = side or 33
    c = side // 2
    base = rng.uniform(0, 0.01, (side, side))  # brighter noise makes the solver diverge, with a warning
    moving = np.roll(base, 1, axis=int(rng.integers(0, 2)))
    return "optf", (base, moving, base.copy(), 0.0, c, c)


def level_set_case(rng, side=None):
    # radius 0 gives a 31 x 31 window; a 33 x 33 image holds it with its ring.
    side = side or 33
    c = side // 2
    i, j = np.mgrid[:side, :side]
    image = np.where(np.hypot(i - c, j - c) < 8, 200.0, 20.0) + rng.integers(0, 5, (side, side))
    return "level_set", (image, 0.0, 0.0, c, c, 0.5, 0.5)


MAKERS = {
    "filtr": filtr_case,
    "level_set": level_set_case,
    "optf": optf_case,
    "vizualizace_krivky_vrstevnice": contour_case,
}
