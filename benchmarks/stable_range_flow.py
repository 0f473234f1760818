"""Measures where filtr and optf stop giving usable results on smooth images.

Both solvers are explicit with fixed constants. filtr's step grows with the
square of the longer side (its response does not depend on the contrast);
optf's data-term gain grows with the square of the gradient and the fourth
power of the side. Run by hand (takes a few minutes):

    PYTHONPATH=build python benchmarks/stable_range_flow.py
"""

import sys
import time
import warnings

import numpy as np

import qelto


def smooth(rows, cols, contrast, shift=0.0):
    """A smooth 0..contrast pattern scaled to the image, moved by `shift` pixels along the columns."""
    side = max(rows, cols)
    y, x = np.mgrid[0:rows, 0:cols].astype(float)
    x = (x - shift) / side
    y = y / side
    f = 0.5 + 0.25 * np.sin(2 * np.pi * (1.5 * x + 0.5 * y)) + 0.25 * np.cos(2 * np.pi * (y - 0.75 * x))
    return contrast * f


def blurred(side, contrast, shift=0, sigma=3.0, seed=0):
    """A crop of a blurred random picture (features of about `sigma` pixels), 0..contrast,
    moved by `shift` whole pixels along the columns."""
    rng = np.random.default_rng(seed)
    big = side + 8 * int(sigma) + abs(shift)
    noise = rng.standard_normal((big, big))
    k = np.arange(-4 * int(sigma), 4 * int(sigma) + 1)
    kernel = np.exp(-k * k / (2 * sigma * sigma))
    kernel /= kernel.sum()
    picture = np.apply_along_axis(lambda r: np.convolve(r, kernel, "same"), 0, noise)
    picture = np.apply_along_axis(lambda r: np.convolve(r, kernel, "same"), 1, picture)
    picture = (picture - picture.min()) / (picture.max() - picture.min())
    top = 4 * int(sigma)
    left = top - shift
    return contrast * picture[top:top + side, left:left + side]


def diverges(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return any(issubclass(w.category, RuntimeWarning) for w in caught), result


def bisect(ok, good, bad, steps, geometric=False):
    """The last `good` value of a monotone predicate between good and bad."""
    for _ in range(steps):
        mid = np.sqrt(good * bad) if geometric else (good + bad) / 2
        if ok(mid):
            good = mid
        else:
            bad = mid
    return good, bad


def filtr_side():
    # A 32-row strip: the spacing depends on the longer side only.
    def ok(cols):
        bad, result = diverges(lambda: qelto.filtr(smooth(32, int(cols), 255.0)))
        return not bad and np.isfinite(result).all()

    good, bad = bisect(ok, 2000, 8000, 8)
    print(f"filtr 0..255 smooth: stays in range up to a side of {int(good)}, blows up at {int(bad)}")
    for cols, contrast in [(int(good), 1e-6), (int(good), 1e6), (int(bad), 1e-6)]:
        bad_run, _ = diverges(lambda: qelto.filtr(smooth(32, cols, contrast)))
        print(f"  side {cols}, contrast {contrast:g}: {'diverges' if bad_run else 'stable'}")
    start = time.time()
    bad_run, result = diverges(lambda: qelto.filtr(smooth(2000, 2000, 255.0)))
    print(f"  2000 x 2000 square: {'diverges' if bad_run else 'stable'} ({time.time() - start:.1f} s)")
    for cols in (50000, 100000, 200000):
        result = qelto.filtr(smooth(8, cols, 255.0))
        print(f"  8 x {cols}: largest value {np.nanmax(np.abs(result)):.3g}, finite {np.isfinite(result).all()}")


def optf_contrast(side, picture):
    radius = side // 2 - 16  # the largest box that fits
    centre = side // 2

    def frames(contrast):
        if picture == "blurred":
            return blurred(side, contrast, shift=1), blurred(side, contrast)
        return smooth(side, side, contrast, shift=1.0), smooth(side, side, contrast)

    def ok(contrast):
        target, moving = frames(contrast)
        bad, _ = diverges(lambda: qelto.optf(target, moving, moving, radius, centre, centre))
        return not bad

    good, bad = bisect(ok, 1e-4, 1e3, 11, geometric=True)
    target, moving = frames(good)
    _, u, _ = qelto.optf(target, moving, moving, radius, centre, centre)
    shift = np.median(u[centre - 5:centre + 5, centre - 5:centre + 5]) * side
    print(f"optf {picture} side {side} (box {2 * radius + 30}): stable up to contrast {good:.3g}, "
          f"diverges at {bad:.3g}; contrast x side^2 = {good * side * side:.3g}; "
          f"recovered shift at the bound {shift:.3f} px (true 1)", flush=True)


if __name__ == "__main__":
    which = sys.argv[1:] or ["filtr", "optf"]
    if "filtr" in which:
        filtr_side()
    if "optf" in which:
        for picture in ("blurred", "smooth"):
            for side in (32, 48, 64, 96, 128):
                optf_contrast(side, picture)
