"""Property-based fuzzing of the four functions: any input ends in a correct result or a clear error.

Every call must either return new float64 arrays of the input's shape or raise TypeError,
ValueError or MemoryError with a message; anything else (another exception, a crash, a sanitizer
report) fails. Where the input converts to float64, the outcome must be the one of a C-contiguous
float64 copy of the same values, bit for bit (results) or type and text (errors).

The CI profile is derandomized with fixed example counts; run the long one by hand with
`QELTO_FUZZ_PROFILE=long python -m pytest tests/test_fuzz.py`.
"""
import math
import os
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _qelto_testing as stages
import qelto
from conftest import assert_bit_equal, bits

PROFILE = os.environ.get("QELTO_FUZZ_PROFILE", "ci")
settings.register_profile("qelto-ci", derandomize=True, deadline=None, database=None, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("qelto-long", deadline=None, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
SCALE = {"ci": 1, "long": 20}[PROFILE]


def fuzz(examples):
    """Settings for one fuzz test: its CI example count, multiplied in the long profile."""
    return settings(settings.get_profile(f"qelto-{PROFILE}"), max_examples=examples * SCALE)


def needs(name):
    return pytest.mark.skipif(not hasattr(qelto, name), reason=f"{name} is not built yet")


# --- values and images -------------------------------------------------------------------------

NAN, INF = math.nan, math.inf
SPECIAL = [NAN, INF, -INF, 0.0, -0.0, 5e-324, -5e-324, 1e-310, 2.2250738585072014e-308, 1e308, -1e308,
           1.7976931348623157e308, 0.5, -0.5, 2.5, 255.0, 2147483647.5, -2147483648.5, 1e10]


def real_values(low=-1e3, high=1e3):
    return st.one_of(st.sampled_from(SPECIAL), st.floats(low, high), st.integers(-5, 300).map(float),
                     st.floats(allow_nan=True, allow_infinity=True))


class Sub(np.ndarray):
    pass


LAYOUTS = ["contiguous", "fortran", "transposed", "reversed", "strided", "broadcast", "read-only",
           "unaligned", "subclass", "plane of 3-D", "nested list"]
KINDS = ["float64", "float64", "float32", "float16", ">f8", "int8", "uint8", "int32", ">i4", "int64", "uint64",
         "bool", "complex128", "object", "object with None", "str", "str with a word", "bytes"]


def _cast(values, kind, draw):
    """values (float64) as the element kind; the strange kinds may fail to convert later, on purpose."""
    with np.errstate(all="ignore"):
        if kind in ("float64", "float32", "float16", ">f8"):
            return values.astype(kind)
        if kind == "bool":
            return values > 0
        if kind == "complex128":
            return values + 1j * draw(st.sampled_from([0.0, 1.0, NAN]))
        finite = np.where(np.isfinite(values), values, 0.0)
        if kind in ("int8", "uint8", "int32", ">i4", "int64", "uint64"):
            info = np.iinfo(np.dtype(kind))
            return np.clip(np.trunc(finite), float(info.min), float(info.max) // 2).astype(kind)
    if kind.startswith("object"):
        out = values.astype(object)
        if kind == "object with None" and out.size:
            out.flat[draw(st.integers(0, out.size - 1))] = None
        return out
    if kind.startswith("str") or kind == "bytes":
        out = values.astype(str).astype(object)
        if kind == "str with a word" and out.size:
            out.flat[draw(st.integers(0, out.size - 1))] = "pixel"
        return out.astype("S" if kind == "bytes" else "U")
    raise AssertionError(kind)


@st.composite
def images(draw, sides=(0, 40), values=None, rank=None, kinds=KINDS, shape=None,
           base_ranges=((0.0, 1.0), (0.0, 255.0), (-300.0, 300.0))):
    """An image of any rank (mostly 2), layout and element kind; of the given shape if there is one."""
    values = real_values() if values is None else values
    if shape is None:
        rank = draw(st.sampled_from([2] * 12 + [0, 1, 3])) if rank is None else rank
        side = st.integers(*sides) if rank <= 2 else st.integers(0, 6)
        shape = tuple(draw(side) for _ in range(rank))
    rank = len(shape)
    layout = draw(st.sampled_from(LAYOUTS)) if rank == 2 else draw(st.sampled_from(["contiguous", "nested list"]))
    kind = draw(st.sampled_from(kinds))

    def base(base_shape):
        size = math.prod(base_shape)
        if size <= 64:
            array = draw(hnp.arrays(np.float64, base_shape, elements=values))
        else:
            # Drawing each of a thousand values would exceed what hypothesis draws per example:
            # a seeded field of grey values with a few drawn values sprinkled in.
            rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
            low, high = draw(st.sampled_from(base_ranges))
            array = rng.uniform(low, high, base_shape)
            if draw(st.booleans()):
                array = np.round(array)
            for _ in range(draw(st.integers(0, 8))):
                array.flat[draw(st.integers(0, size - 1))] = draw(values)
        return _cast(array, kind, draw)

    if layout == "transposed":
        return base(shape[::-1]).T
    if layout == "reversed":
        return base(shape)[:: draw(st.sampled_from([1, -1])), ::-1]
    if layout == "strided":
        a, b = draw(st.integers(1, 3)), draw(st.integers(2, 3))
        start = draw(st.integers(0, 1))
        return base((shape[0] * a + start, shape[1] * b + 1))[start::a, 1::b][: shape[0], : shape[1]]
    if layout == "broadcast":
        source = draw(st.sampled_from([(), (1, shape[1]), (shape[0], 1)]))
        return np.broadcast_to(base(source), shape)
    if layout == "plane of 3-D":
        return base(shape + (2,))[..., draw(st.integers(0, 1))]
    image = base(shape)
    if layout == "fortran":
        return np.asfortranarray(image)
    if layout == "read-only":
        image.flags.writeable = False
        return image
    if layout == "unaligned" and image.dtype != object:
        raw = bytearray(image.nbytes + 1)
        unaligned = np.frombuffer(raw, dtype=image.dtype, offset=1).reshape(shape)
        unaligned[...] = image
        return unaligned
    if layout == "subclass":
        return image.view(Sub)
    if layout == "nested list":
        return image.tolist()
    return image


def float64_copy(image):
    """The C-contiguous float64 copy that the call's outcome must match, or None if there is none."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.array(image, dtype=np.float64, order="C")
    except (TypeError, ValueError, OverflowError):
        return None


# --- scalar parameters -------------------------------------------------------------------------

WRONG = ["1.0", None, [1.0], complex(1, 1), b"2", object()]


def float_params(typical):
    # plain values most of the time, so that the checks after the conversion are reached
    return st.one_of(typical, typical, typical, typical.map(np.float32), typical.map(np.float64),
                     st.sampled_from([NAN, INF, -INF, -0.0, 1e39, -1e39, 3.4e38, 1e-45, True, False, 2**40,
                                      np.int64(3)]),
                     st.floats(), st.sampled_from(WRONG))


def int_params(typical):
    return st.one_of(typical, typical, typical, typical.map(np.int64), typical.map(np.int32),
                     st.sampled_from([True, False, 2**31 - 1, -2**31, 2**31, -2**31 - 1, 3.0, np.float64(2.0)]),
                     st.integers(), st.sampled_from(WRONG))


def as_float32(value):
    """What a float parameter arrives as, or None when it is refused."""
    if isinstance(value, (str, bytes, list, complex, type(None))) or type(value) is object:
        return None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.float32(float(value))
    except (OverflowError, TypeError):
        return None


def as_int32(value):
    if isinstance(value, (float, np.floating)) or not isinstance(value, (int, np.integer)):
        return None
    return int(value) if -2**31 <= int(value) < 2**31 else None


def square_region(radius, center_row, center_col):
    """(first row, first column, extent) of the square of half side radius + 15, in single
    precision and truncated, or None when a value is not finite or does not fit an int."""
    f = np.float32
    with np.errstate(all="ignore"):
        values = [(f(center_row) - radius) - f(15), (f(center_col) - radius) - f(15),
                  (radius + f(15)) + (radius + f(15))]
    if not all(np.isfinite(v) and -2**31 <= math.trunc(float(v)) < 2**31 for v in values):
        return None
    return tuple(math.trunc(float(v)) for v in values)


def rounds_negative(values):
    """Where the int-grid conversion gives a negative value: rounding half away from zero, with
    NaN, infinities and results outside the 32-bit range all becoming -2147483648."""
    with np.errstate(invalid="ignore"):
        return ~np.isfinite(values) | (values <= -0.5) | (values >= 2147483647.5)


# --- outcomes ----------------------------------------------------------------------------------

def outcome(f, *args):
    """('returned', arrays, warnings) or ('raised', type, text, warnings); anything else fails the test."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        try:
            value = f(*args)
        except (TypeError, ValueError, MemoryError) as e:
            assert str(e), f"{type(e).__name__} without a message"
            return ("raised", type(e), str(e), [str(w.message) for w in caught])
    return ("returned", value, [str(w.message) for w in caught])


def assert_returned(result, shape, count=1):
    assert result[0] == "returned", result
    value = result[1]
    arrays = value if count > 1 else (value,)
    if count > 1:
        assert type(value) is tuple and len(value) == count
    for a in arrays:
        assert type(a) is np.ndarray and a.dtype == np.float64 and a.shape == shape
        assert a.flags.c_contiguous and a.flags.writeable
    return arrays


def assert_same_outcome(got, expected):
    assert got[0] == expected[0], (got, expected)
    if got[0] == "raised":
        assert got[1] is expected[1] and got[2] == expected[2]
        return
    a = got[1] if isinstance(got[1], tuple) else (got[1],)
    b = expected[1] if isinstance(expected[1], tuple) else (expected[1],)
    assert len(a) == len(b)
    for x, y in zip(a, b):
        # The two calls may run on different band counts and vector paths: every bit the same,
        # but which of two NaN operands an operation passes on is not the formulas' (conftest).
        assert_bit_equal(x, y, any_nan=True)
    assert got[2] == expected[2]  # the same warnings


def check_one_image_function(f, image):
    got = outcome(f, image)
    event(got[0] if got[0] == "returned" else got[1].__name__)
    copy = float64_copy(image)
    if copy is None:
        assert got[0] == "raised" and got[1] is TypeError, got
        return
    if copy.ndim != 2:
        assert got[0] == "raised" and got[1] is ValueError and "2-D" in got[2], got
        return
    expected = outcome(f, copy)
    assert_returned(expected, copy.shape)
    assert_same_outcome(got, expected)


# --- the one-image functions -------------------------------------------------------------------

@fuzz(600)
@given(image=images())
def test_contour_fuzz(image):
    check_one_image_function(qelto.vizualizace_krivky_vrstevnice, image)


@needs("filtr")
@fuzz(600)
@given(image=images())
def test_filtr_fuzz(image):
    check_one_image_function(qelto.filtr, image)


@fuzz(200)
@given(image=images(), steps=st.integers(-2, 8))
def test_curvature_flow_stage_fuzz(image, steps):
    if not hasattr(stages, "curvature_flow"):
        pytest.skip("the curvature-flow stage is not built yet")
    f = lambda im: stages.curvature_flow(im, steps)
    if steps < 0:
        got = outcome(f, image)
        assert got[0] == "raised" and got[1] in (TypeError, ValueError), got
        return
    check_one_image_function(f, image)


def huge_view(kind):
    return np.broadcast_to(np.array(7.0, dtype=kind), (200000, 200000))


@pytest.mark.parametrize("kind", ["float64", "float32", "int32"])
def test_a_huge_view_is_refused_with_a_memory_error(kind):
    # float64 arrives as itself and the grid cannot be held; other kinds need a converted copy,
    # which NumPy cannot allocate.
    names = ["vizualizace_krivky_vrstevnice", "filtr"]
    for name in [n for n in names if hasattr(qelto, n)]:
        with pytest.raises(MemoryError):
            getattr(qelto, name)(huge_view(kind))


# --- optf --------------------------------------------------------------------------------------

OPTF_MISMATCH = "Target, moving and original images have different shapes."


@st.composite
def optf_calls(draw):
    """Three images of one shape (mostly) and a flow box on, near or off them."""
    valid_box = draw(st.booleans())
    if valid_box:
        # a box that fits: radius 0..2 gives 31..35 cells a side
        rows, cols = draw(st.integers(31, 38)), draw(st.integers(31, 38))
        radius = draw(st.sampled_from([0.0, 0.5, 1.0, 1.9, -0.0]))
        f32 = float(np.float32(radius))
        span = math.trunc((f32 + 15) * 2)
        lo = math.ceil(f32 + 15)
        center_row = draw(st.integers(lo, max(lo, rows - 1 - span + lo)))
        center_col = draw(st.integers(lo, max(lo, cols - 1 - span + lo)))
        scalars = (radius, center_row, center_col)
    else:
        rows, cols = draw(st.integers(0, 45)), draw(st.integers(0, 45))
        scalars = (draw(float_params(st.floats(-20, 30))), draw(int_params(st.integers(-20, 60))),
                   draw(int_params(st.integers(-20, 60))))
    target = draw(images(shape=(rows, cols)))
    shape = np.shape(target)
    same = draw(st.integers(0, 9)) > 0
    others = []
    for _ in range(2):
        other_shape = shape if same else draw(st.sampled_from([shape[::-1], shape + (1,), (rows + 1, cols), ()]))
        others.append(draw(images(shape=other_shape, kinds=["float64", "float32", ">f8", "int32"])))
    return (target, *others, *scalars)


def optf_expectation(args):
    """'mismatch', 'rank', 'box', 'type' or 'run', in the order the checks are made."""
    target, moving, original, radius, center_row, center_col = args
    r, cr, cc = as_float32(radius), as_int32(center_row), as_int32(center_col)
    copies = [float64_copy(a) for a in (target, moving, original)]
    if r is None or cr is None or cc is None or any(c is None for c in copies):
        return "type"
    shapes = [c.shape for c in copies]
    if shapes[0] != shapes[1] or shapes[0] != shapes[2]:
        return "mismatch"
    if len(shapes[0]) != 2:
        return "rank"
    region = square_region(r, cr, cc)
    rows, cols = shapes[0]
    if region is None or region[2] < 0 or region[0] < 0 or region[1] < 0 or \
            region[0] + region[2] > rows - 1 or region[1] + region[2] > cols - 1:
        return "box"
    return "run"


@needs("optf")
@fuzz(60)
@given(args=optf_calls())
def test_optf_fuzz(args):
    got = outcome(qelto.optf, *args)
    expectation = optf_expectation(args)
    event(expectation)
    if expectation == "type":
        assert got[0] == "raised" and got[1] is TypeError, got
        return
    if expectation in ("mismatch", "rank", "box"):
        assert got[0] == "raised" and got[1] is ValueError, got
        if expectation == "mismatch":
            assert got[2] == OPTF_MISMATCH
        return
    shape = np.shape(float64_copy(args[0]))
    assert_returned(got, shape, count=3)
    warped = got[1][0]
    assert np.array_equal(warped, np.trunc(warped)) and not np.isnan(warped).any()
    copies = [float64_copy(a) for a in args[:3]]
    if any(type(a) is not np.ndarray or a.dtype != np.float64 or not a.flags.c_contiguous for a in args[:3]):
        assert_same_outcome(got, outcome(qelto.optf, *copies, *args[3:]))


@needs("optf")
@pytest.mark.parametrize("kind", ["float64", "float32"])
def test_optf_on_huge_views(kind):
    big = huge_view(kind)
    with pytest.raises(MemoryError):
        qelto.optf(big, big, big, 10.0, 100, 100)
    if kind == "float64":  # the shapes are compared before anything is allocated
        with pytest.raises(ValueError, match="different shapes"):
            qelto.optf(big, big, big[:-1], 10.0, 100, 100)


@fuzz(200)
@given(data=st.data())
def test_flow_stages_fuzz(data):
    if not hasattr(stages, "estimate_flow"):
        pytest.skip("the flow stages are not built yet")
    side = data.draw(st.integers(0, 12))
    grids = [data.draw(images(shape=(side, side), kinds=["float64", "float32", ">f8"])) for _ in range(4)]
    row0, col0 = data.draw(st.integers(-2, 6)), data.draw(st.integers(-2, 6))
    size = data.draw(st.integers(-1, 12))
    h = data.draw(st.sampled_from([1.0 / max(side, 1), 0.0, NAN, -1.0, 1e-300]))
    iterations = data.draw(st.integers(0, 6))
    got = outcome(stages.estimate_flow, *grids, row0, col0, size, h, iterations)
    inside = size >= 0 and row0 >= 0 and col0 >= 0 and row0 + size <= side - 1 and col0 + size <= side - 1
    if not inside:
        assert got[0] == "raised" and got[1] is ValueError, got
        return
    assert got[0] == "returned", got
    copies = [float64_copy(g) for g in grids]
    assert_same_outcome(got, outcome(stages.estimate_flow, *copies, row0, col0, size, h, iterations))
    if hasattr(stages, "warp"):
        u, v = got[1]
        warped = outcome(stages.warp, grids[0], u, v, h)
        assert_returned(warped, (side, side))


# --- level_set ---------------------------------------------------------------------------------

def level_set_expectation(args):
    """'type', 'refused' or 'run' by the documented window rule and grey-value condition."""
    image, radius, inner, center_row, center_col, w_outer, w_inner = args
    floats = [as_float32(v) for v in (radius, inner, w_outer, w_inner)]
    ints = [as_int32(v) for v in (center_row, center_col)]
    if any(v is None for v in floats + ints):
        return "type"
    copy = float64_copy(image)
    if copy is None:
        return "type"
    if copy.ndim != 2:
        return "refused"
    region = square_region(floats[0], *ints)
    rows, cols = copy.shape
    if region is None or region[2] < 0 or region[0] < 1 or region[1] < 1 or \
            region[0] + region[2] > rows - 2 or region[1] + region[2] > cols - 2:
        return "refused"
    top, left, span = region
    if rounds_negative(copy[top:top + span + 1, left:left + span + 1]).any():
        return "refused"
    return "run"


@st.composite
def level_set_refusals(draw):
    """Circles partly or wholly off the image, negative grey values in the window, odd parameters."""
    image = draw(images(sides=(0, 45)))
    args = (image, draw(float_params(st.floats(-5, 25))), draw(float_params(st.floats(-5, 25))),
            draw(int_params(st.integers(-10, 60))), draw(int_params(st.integers(-10, 60))),
            draw(float_params(st.floats(-1, 2))), draw(float_params(st.floats(-1, 2))))
    assume(level_set_expectation(args) != "run")
    return args


@needs("level_set")
@fuzz(400)
@given(args=level_set_refusals())
def test_level_set_refusals_fuzz(args):
    got = outcome(qelto.level_set, *args)
    event(level_set_expectation(args))
    if level_set_expectation(args) == "type":
        assert got[0] == "raised" and got[1] is TypeError, got
    else:
        assert got[0] == "raised" and got[1] is ValueError, got


@st.composite
def level_set_runs(draw):
    """A window that fits with its ring on a small image of non-negative grey values in any layout."""
    side = draw(st.integers(33, 35))
    image = draw(images(shape=(side, side), kinds=["float64", "float32", ">f8", "uint8", "int32", "bool"],
                        values=st.one_of(st.floats(0, 300), st.sampled_from([0.0, -0.0, -0.4, 1e-310, 2.5, 1e9])),
                        base_ranges=((0.0, 1.0), (0.0, 255.0), (0.0, 1000.0))))
    radius = draw(st.sampled_from([0.0, 0.5, 0.9]))
    c = side // 2
    args = (image, radius, draw(st.floats(-3, 3)), c, c, draw(st.floats(0, 2)), draw(st.floats(0, 2)))
    assume(level_set_expectation(args) == "run")
    return args


@needs("level_set")
@fuzz(4)
@given(args=level_set_runs())
def test_level_set_runs_fuzz(args):
    got = outcome(qelto.level_set, *args)
    copy = float64_copy(args[0])
    (result,) = assert_returned(got, copy.shape)
    h = 1.0 / max(copy.shape)
    assert not (np.abs(result) > 10.0 * h).any()
    assert_same_outcome(got, outcome(qelto.level_set, copy, *args[1:]))


def needs_stage(name):
    return pytest.mark.skipif(not hasattr(stages, name), reason=f"the stage {name} is not built yet")


@needs_stage("level_set_steps")
@fuzz(150)
@given(data=st.data())
def test_level_set_steps_fuzz(data):
    # The whole computation with small step counts, on images whose values outside the window
    # may be anything (NaN and huge values round to -2147483648 and meet the smoothing there).
    rows, cols = data.draw(st.integers(31, 48)), data.draw(st.integers(31, 48))
    grey = st.floats(0, 300)
    image = data.draw(images(shape=(rows, cols), kinds=["float64", "float32", ">f8", "int32", "uint8"],
                             values=st.one_of(grey, grey, grey, st.sampled_from(SPECIAL)),
                             base_ranges=((0.0, 1.0), (0.0, 255.0), (0.0, 1e4))))
    radius = data.draw(st.sampled_from([0.0, 0.0, 0.5, 1.0, NAN, -1.0, 40.0]))
    center = (rows // 2 + data.draw(st.integers(-3, 3)), cols // 2 + data.draw(st.integers(-3, 3)))
    weights = (data.draw(st.floats(-1, 2)), data.draw(st.floats(-1, 2)))
    steps = tuple(data.draw(st.integers(0, 4)) for _ in range(4))
    args = (image, radius, data.draw(st.floats(-5, 5)), *center, *weights)
    expectation = level_set_expectation(args)
    event(expectation)
    f = lambda *a: stages.level_set_steps(*a, *steps)[0]
    got = outcome(f, *args)
    if expectation == "refused":
        assert got[0] == "raised" and got[1] is ValueError, got
        return
    copy = float64_copy(image)
    (result,) = assert_returned(got, copy.shape)
    assert not (np.abs(result) > 10.0 * (1.0 / max(rows, cols))).any()  # clamped; NaN may pass through
    if type(image) is not np.ndarray or image.dtype != np.float64:
        assert_same_outcome(got, outcome(f, copy, *args[1:]))


WINDOW_STAGES = {
    "equalize_window": lambda g, top, left, span, steps: stages.equalize_window(g, top, left, span),
    "integer_curvature_flow": lambda g, top, left, span, steps: stages.integer_curvature_flow(g, steps),
    "edge_indicator": lambda g, top, left, span, steps: stages.edge_indicator(g, np.zeros(np.shape(g)), 0.1, 0.1, 0.5),
    "evolve_contour": lambda g, top, left, span, steps: stages.evolve_contour(g, np.zeros(np.shape(g)),
                                                                             np.ones(np.shape(g)), top, left, span,
                                                                             0.1, 0.1, steps),
    "reinitialize_window": lambda g, top, left, span, steps: stages.reinitialize_window(g, top, left, span, 0.1,
                                                                                       0.1, steps),
}


@needs_stage("evolve_contour")
@pytest.mark.parametrize("stage", list(WINDOW_STAGES))
@fuzz(60)
@given(data=st.data())
def test_level_set_stage_fuzz(stage, data):
    # Windows inside, on the border of and off small grids of any values: a result of the grid's
    # shape or a ValueError, never a read outside the grid.
    grid = data.draw(images(sides=(0, 14), kinds=["float64", "float32", "int32"]))
    top, left = data.draw(st.integers(-1, 6)), data.draw(st.integers(-1, 6))
    span = data.draw(st.one_of(st.integers(-1, 8), st.integers(-1, 8), st.sampled_from([2**31 - 1, -2**31])))
    steps = data.draw(st.integers(-1, 3))
    got = outcome(WINDOW_STAGES[stage], grid, top, left, span, steps)
    event(got[0] if got[0] == "returned" else got[1].__name__)
    if got[0] == "returned":
        for r in (got[1] if isinstance(got[1], tuple) else (got[1],)):
            assert r.shape == np.shape(float64_copy(grid))


def unaligned(a):
    """The same values in a writable array whose data starts at an odd byte offset."""
    raw = bytearray(a.nbytes + 1)
    out = np.frombuffer(raw, dtype=a.dtype, offset=1).reshape(a.shape)
    out[...] = a
    return out


@pytest.mark.parametrize("name", [pytest.param(n, marks=needs(n)) for n in
                                  ["filtr", "level_set", "optf", "vizualizace_krivky_vrstevnice"]])
def test_unaligned_images_give_the_aligned_result(name):
    # Every read of the caller's data goes through bytes; a typed read of an unaligned double is
    # undefined (and fatal in the sanitizer run). Each call is valid and computes in full.
    from callcases import MAKERS, call, results_of
    name, args = MAKERS[name](np.random.default_rng(8))
    shifted = tuple(unaligned(a) if isinstance(a, np.ndarray) else a for a in args)
    assert all(not a.flags.aligned for a in shifted if isinstance(a, np.ndarray))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for got, expected in zip(results_of(call(name, shifted)), results_of(call(name, args))):
            np.testing.assert_array_equal(bits(got), bits(expected))
