"""Where the contour evolution of level_set stays stable, on a ring phantom.

The evolution is explicit with a fixed time step on a grid of spacing
1 / (longer side), so its curvature gain per step grows with the square of the
image side. This script runs level_set on ring phantoms of several sizes (the
same ring, centred, with the circle started outside it and inside it) and
prints, for each, the largest magnitude of
the two evolved functions on the window against the bound a signed distance
can reach there, whether the result is finite, and whether the public call
warned. Run by hand:

    PYTHONPATH=build:python python benchmarks/stable_range_level_set.py [size ...]
"""
import sys
import time
import warnings

import numpy as np

import _qelto_testing as stages
import qelto

RING_OUTER, RING_INNER = 14, 8  # the phantom's bright ring, pixels
# The caller's circle (radius, inner_radius): started outside the ring, and
# inside it, where the contour runs between two edges and diverges sooner.
CIRCLES = {"outside": (17.0, 11.0), "inside": (11.0, 9.0)}


def ring_phantom(size):
    c = size // 2
    y, x = np.mgrid[:size, :size]
    d = np.hypot(y - c, x - c)
    return np.where((d < RING_OUTER) & (d > RING_INNER), 200.0, 20.0)


def main(sizes):
    print(f"{'circle':>7} {'size':>5} {'outer max|phi|':>15} {'inner max|phi|':>15} {'bound':>8} "
          f"{'finite':>7} {'warned':>7} {'s':>6}")
    for name, (radius, inner_radius) in CIRCLES.items():
        for size in sizes:
            image = ring_phantom(size)
            c = size // 2
            start = time.perf_counter()
            _, outer, inner, _, inner_bound = stages.level_set_steps(
                image, radius, inner_radius, c, c, 0.5, 0.5, 30, 6000, 1200, 30000)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                result = qelto.level_set(image, radius, inner_radius, c, c, 0.5, 0.5)
            seconds = (time.perf_counter() - start) / 2
            warned = any(issubclass(w.category, RuntimeWarning) for w in caught)
            print(f"{name:>7} {size:>5} {outer:>15.6g} {inner:>15.6g} {inner_bound:>8.4f} "
                  f"{str(bool(np.isfinite(result).all())):>7} {str(warned):>7} {seconds:>6.1f}", flush=True)


if __name__ == "__main__":
    sizes = [int(a) for a in sys.argv[1:]] or [128, 192, 208, 224, 232, 240, 248, 256, 264, 288, 384]
    main(sizes)
