"""measure_ring on rings as real images show them (the benchmark's shaped phantoms): each family
near its truth, an eccentric ring's thinnest and thickest wall, a touching neighbour kept out, and
the standard errors' calibration over a fixed set of draws."""
import math
import pathlib
import sys

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("skimage")
from scipy import ndimage  # noqa: E402
from scipy.stats import binom  # noqa: E402

from qelto_tools import measure_ring  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks"))
import phantoms  # noqa: E402

#: The draws the tests use: a seed the tools were not tuned on (they were tuned on 11, and the
#: benchmark reports seed 0).
SEED = 21
#: Multiplicative speckle is measured less reliably (on some draws the bright lumen's grains are
#: taken for the wall, and the result is "suspect"); its frames have a test of their own below.
FAMILIES = [family for family in phantoms.families() if family != "speckle"]


def dice(found, truth):
    return 2.0 * np.count_nonzero(found & truth) / (np.count_nonzero(found) + np.count_nonzero(truth))


def measured(case):
    return measure_ring(case.image, case.click_center, case.click_radius)


@pytest.mark.parametrize("family", FAMILIES)
def test_each_family_is_measured_near_its_truth(family):
    case = phantoms.draw(family, SEED, 0)
    ring, truth = measured(case), case.truth
    assert ring.status == "ok", ring.reason
    assert dice(ring.labels == 1, truth.wall) > 0.93
    assert math.dist(ring.center, truth.center) < 0.5
    assert math.dist(ring.lumen_center, truth.lumen_center) < 0.6
    assert abs(ring.outer_radius - truth.outer_radius) < 0.5 and abs(ring.inner_radius - truth.inner_radius) < 0.5
    assert ring.thickness_min <= ring.thickness <= ring.thickness_max


def test_an_eccentric_rings_thinnest_and_thickest_wall():
    case = phantoms.draw("eccentric", SEED, 1)
    ring, truth = measured(case), case.truth
    assert ring.status == "ok", ring.reason
    # A lumen off-centre by several pixels: the lumen's own centre, not the ring's.
    assert math.dist(truth.center, truth.lumen_center) > 2.0
    assert math.dist(ring.lumen_center, truth.lumen_center) < math.dist(ring.center, truth.lumen_center)
    assert truth.thickness_max > 1.8 * truth.thickness_min
    # Within a pixel and a quarter: a thin wall's two edges, blurred together, come out a little
    # apart (here 3.6 px reads 4.6). A lumen's line that stops outside the lumen beside the thick
    # side gets the thickest wall 3 px wrong.
    assert ring.thickness_min == pytest.approx(truth.thickness_min, abs=1.25)
    assert ring.thickness_max == pytest.approx(truth.thickness_max, abs=1.0)


def test_a_touching_neighbour_is_not_taken_into_the_wall():
    case = phantoms.draw("neighbour", SEED, 2)
    ring, truth = measured(case), case.truth
    assert ring.status == "ok", ring.reason
    # Nothing labelled more than 1.5 px beyond the ring's true outer boundary.
    near = ndimage.binary_dilation(truth.wall | truth.lumen, iterations=2)
    assert not np.any((ring.labels > 0) & ~near)
    assert abs(ring.outer_radius - truth.outer_radius) < 0.5 and math.dist(ring.center, truth.center) < 0.3


#: The calibration draws: two of each family measured well, and the z-scores of five figures each.
CALIBRATION_DRAWS = [(family, index) for family in FAMILIES for index in (3, 4)]
#: The false-alarm rate of the calibration test: the chance that calibrated standard errors (95 %
#: of |error| within 1.96 se, figures taken as independent) cover fewer than the bound.
FALSE_ALARM = 0.01


def test_the_standard_errors_are_calibrated_over_a_fixed_set_of_draws():
    z = []
    for family, index in CALIBRATION_DRAWS:
        case = phantoms.draw(family, SEED, index)
        ring, truth = measured(case), case.truth
        if not ring.ok:
            continue
        figures = [(ring.center[0], ring.center_se[0], truth.center[0]),
                   (ring.center[1], ring.center_se[1], truth.center[1]),
                   (ring.outer_radius, ring.outer_radius_se, truth.outer_radius),
                   (ring.inner_radius, ring.inner_radius_se, truth.inner_radius),
                   (ring.thickness, ring.thickness_se, truth.thickness)]
        for value, se, true in figures:
            assert np.isfinite(se) and se > 0
            z.append(abs(value - true) / se)
    z = np.array(z)
    assert len(z) >= 0.8 * 5 * len(CALIBRATION_DRAWS)
    covered = int(np.count_nonzero(z <= 1.96))
    # The least count calibrated errors give with probability 1 - FALSE_ALARM.
    least = int(binom.ppf(FALSE_ALARM, len(z), 0.95))
    assert covered >= least, f"{covered} of {len(z)} within 1.96 se (at least {least} expected)"
    # Errors far smaller than their se would show the se are inflated: |z| of a calibrated figure
    # has median 0.67.
    assert np.median(z) > 0.25


@pytest.mark.parametrize("seed, index", [(0, 11), (11, 12), (11, 3)])
def test_a_speckled_ring_measured_wrong_is_suspect(seed, index):
    # Wall Dice about 0.89, 0.90 and 0.02 against the truth: the first two come out near the ring
    # with their edges scattered widely, the third reads the lumen's grains as a bright wall. Which
    # check sees it may change with the methods; that one does, and says what to do, must not.
    case = phantoms.draw("speckle", seed, index)
    ring = measured(case)
    assert ring.status == "suspect", f"ok at Dice {dice(ring.labels == 1, case.truth.wall):.3f}"
    check, advice = ring.reason.split(": ", 1)[0], ring.reason.rsplit("; ", 1)[-1]
    assert check in ("precision", "rounds", "rays", "size", "centre", "wall contrast") and advice
