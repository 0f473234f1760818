"""The benchmark's shaped ring phantoms: each draw repeats from its seed, and its truth agrees with
its own masks and with where the image shows the ring."""
import math
import pathlib
import sys

import numpy as np
import pytest

pytest.importorskip("scipy")
from scipy import ndimage  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks"))
import phantoms  # noqa: E402


@pytest.fixture(scope="module", params=phantoms.families())
def drawn(request):
    return request.param, phantoms.draw(request.param, 7, 3)


def test_a_draw_repeats_from_its_seed_and_index(drawn):
    family, case = drawn
    again, other = phantoms.draw(family, 7, 3), phantoms.draw(family, 7, 4)
    assert again.name == case.name and again.image.dtype == case.image.dtype
    np.testing.assert_array_equal(again.image, case.image)
    assert again.truth.center == case.truth.center and again.click_center == case.click_center
    assert not np.array_equal(other.truth.wall, case.truth.wall)


def test_truth_figures_agree_with_its_masks(drawn):
    _, case = drawn
    t = case.truth
    # Pixel-centre masks: their area carries only a perimeter's worth of rounding.
    assert abs(np.count_nonzero(t.wall) - math.pi * (t.outer_radius ** 2 - t.inner_radius ** 2)) < 0.5 * t.outer_radius
    assert abs(np.count_nonzero(t.lumen) - math.pi * t.inner_radius ** 2) < 0.5 * t.outer_radius
    # The rendering's own 16-sample coverage gives each boundary's area and centroid independently.
    for outline, radius, center in ((t.outer, t.outer_radius, t.center), (t.inner, t.inner_radius, t.lumen_center)):
        share = phantoms.share_inside(outline, t.wall.shape)
        assert math.sqrt(share.sum() / math.pi) == pytest.approx(radius, abs=0.01)
        assert math.dist(ndimage.center_of_mass(share), center) < 0.03
    assert phantoms.MIN_WALL <= t.thickness_min <= t.thickness + 1e-6 <= t.thickness_max + 2e-6
    assert 12.0 <= t.outer_radius <= 40.5 and not (t.wall & t.lumen).any()
    # Along the rays, a wall point lies at lumen centre + distance to the inner boundary + a share of the wall.
    walls = t.wall_along_rays(36)
    assert walls.shape == (36,) and walls.min() >= t.thickness_min - 1e-9


def test_the_image_shows_the_ring_where_the_truth_has_it(drawn):
    family, case = drawn
    t, image = case.truth, case.image.astype(float)
    # A band just outside the outer boundary, clear of the blur and of any neighbour's wall.
    near = ndimage.binary_dilation(t.wall | t.lumen, iterations=5) & ~ndimage.binary_dilation(t.wall | t.lumen, iterations=2)
    core = ndimage.binary_erosion(t.wall, iterations=1)
    step = np.median(image[core]) - np.median(image[near])
    assert step * (1 if case.tags["polarity"] == "bright" else -1) > 0, family


def test_an_eccentric_lumen_gives_the_drawn_ratio():
    for index in range(4):
        case = phantoms.draw("eccentric", 0, index)
        t = case.truth
        # Circles: the walls along the line of the two centres are t - d and t + d.
        shift = math.dist(t.outer.center, t.inner.center)
        assert t.thickness_min == pytest.approx(t.thickness - shift, abs=1e-3)
        assert t.thickness_max == pytest.approx(t.thickness + shift, abs=1e-3)
        assert t.thickness_max / t.thickness_min == pytest.approx(case.tags["value"], rel=1e-3)
        assert 2.0 <= case.tags["value"] <= 4.0


@pytest.mark.parametrize("seed, index", [(0, 15), (11, 6)])
def test_lobes_that_close_the_wall_are_flattened_until_it_holds(seed, index):
    # Outer lobes alone deep enough to close the wall: flattening the inner outline never ended.
    t = phantoms.draw("irregular", seed, index).truth
    assert t.thickness_min >= phantoms.MIN_WALL + 0.4


def test_an_unknown_family_is_refused():
    with pytest.raises(ValueError, match="eccentric"):
        phantoms.draw("lumpy", 0, 0)
