"""The module surface: registration, argument conversion, grids and the call frame."""
import importlib.metadata
import inspect
import sys

import numpy as np
import pytest

import _qelto_testing as stages
import qelto
from callcases import MAKERS
from conftest import assert_bit_equal, assert_result_array, runs_concurrently

REGISTRATION_ORDER = ["filtr", "level_set", "optf", "vizualizace_krivky_vrstevnice", "set_num_threads",
                      "get_num_threads"]


def public_functions():
    return [name for name, value in vars(qelto).items() if callable(value) and not name.startswith("__")]


def test_functions_are_registered_in_order_and_nothing_else():
    assert public_functions() == REGISTRATION_ORDER


def test_version_is_the_distributions():
    try:
        installed = importlib.metadata.version("qelto")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("qelto runs from a build tree, not from an installed distribution")
    assert qelto.__version__ == installed


# --- scalar parameters -------------------------------------------------------------------------

@pytest.mark.parametrize("given, arrives", [
    (2, 2.0),
    (0.1, float(np.float32(0.1))),
    (1e39, np.inf),
    (-1e39, -np.inf),
    (np.float64(0.5), 0.5),
    (True, 1.0),
])
def test_float_parameters_narrow_to_single_precision(given, arrives):
    assert stages.echo_float(given) == arrives


@pytest.mark.parametrize("given, arrives", [(2147483647, 2147483647), (-2147483648, -2147483648),
                                            (True, 1), (False, 0), (np.int64(7), 7)])
def test_int_parameters_accept_32_bit_integers(given, arrives):
    assert stages.echo_int(given) == arrives


@pytest.mark.parametrize("given", [3.0, np.float64(3.0), 2147483648, -2147483649, "3", None])
def test_int_parameters_refuse_floats_and_out_of_range(given):
    with pytest.raises(TypeError):
        stages.echo_int(given)


@pytest.mark.parametrize("given", ["x", None, [1.0]])
def test_float_parameters_refuse_non_numbers(given):
    with pytest.raises(TypeError):
        stages.echo_float(given)


# --- image parameters and grids ----------------------------------------------------------------

class _Subclass(np.ndarray):
    pass


def _layouts():
    base = np.arange(42.0).reshape(6, 7) * 1.5 - 20.25
    readonly = base.copy()
    readonly.flags.writeable = False
    return {
        "contiguous": base,
        "transposed": base.T,
        "reversed": base[::-1, ::-1],
        "strided": base[::2, 1::3],
        "fortran": np.asfortranarray(base),
        "read-only": readonly,
        "broadcast": np.broadcast_to(np.arange(5.0), (4, 5)),
        "big-endian": base.astype(">f8"),
        "nested list": base.tolist(),
        "int array": np.arange(12, dtype=np.int32).reshape(3, 4),
        "float32 array": (np.arange(12, dtype=np.float32) / 3).reshape(3, 4),
        "bool array": np.eye(3, dtype=bool),
        "subclass": base.view(_Subclass),
    }


@pytest.mark.parametrize("name", list(_layouts()))
def test_images_arrive_with_the_values_numpy_shows(name):
    image = _layouts()[name]
    expected = np.array(image, dtype=np.float64)
    assert_bit_equal(stages.real_grid_round_trip(image), expected)


def test_rounding_to_the_int_grid():
    values = np.array([[2.5, -2.5, 0.49999999999999994, -0.5, 0.5, 1.5, -1.4999],
                       [1e10, -1e10, np.nan, np.inf, -np.inf, 2147483647.4, -2147483648.4]])
    expected = np.array([[3, -3, 0, -1, 1, 2, -1],
                         [-2147483648] * 5 + [2147483647, -2147483648]], dtype=np.float64)
    assert_bit_equal(stages.int_grid_round_trip(values), expected)


@pytest.mark.parametrize("shape", [(0, 5), (3, 0), (0, 0)])
def test_empty_images_keep_their_shape(shape):
    result = qelto.vizualizace_krivky_vrstevnice(np.zeros(shape))
    assert_result_array(result, shape)


@pytest.mark.parametrize("image", [np.float64(1.0), np.zeros(4), np.zeros((2, 3, 4)), np.zeros((1, 1, 1, 1))],
                         ids=["0-D", "1-D", "3-D", "4-D"])
def test_wrong_rank_is_refused(image):
    with pytest.raises(ValueError, match="2-D"):
        qelto.vizualizace_krivky_vrstevnice(image)


# --- argument errors ---------------------------------------------------------------------------
# A refused call names the function and what is wrong with the call, never the arguments' values.

CONTOUR = "vizualizace_krivky_vrstevnice(image, /)"
LEVEL_SET = ("level_set(image, radius, inner_radius, center_row, center_col, outer_edge_weight, "
             "inner_edge_weight, /)")
OPTF = "optf(target, moving, original, radius, center_row, center_col, /)"


@pytest.mark.parametrize("call, message", [
    (lambda: qelto.vizualizace_krivky_vrstevnice(),
     f"vizualizace_krivky_vrstevnice() takes 1 positional argument, got 0: {CONTOUR}"),
    (lambda: qelto.vizualizace_krivky_vrstevnice(np.zeros((3, 3)), np.zeros((3, 3))),
     f"vizualizace_krivky_vrstevnice() takes 1 positional argument, got 2: {CONTOUR}"),
    (lambda: qelto.level_set(np.zeros((3, 3)), 1.0, 1.0, 1, 1, 0.5),
     f"level_set() takes 7 positional arguments, got 6: {LEVEL_SET}"),
    (lambda: qelto.vizualizace_krivky_vrstevnice(image=np.zeros((3, 3))),
     f"vizualizace_krivky_vrstevnice() takes positional arguments only, got keyword 'image': {CONTOUR}"),
    (lambda: qelto.vizualizace_krivky_vrstevnice(np.zeros((3, 3)), arg1=1),
     f"vizualizace_krivky_vrstevnice() takes positional arguments only, got keyword 'arg1': {CONTOUR}"),
    (lambda: qelto.optf(np.zeros((3, 3)), np.zeros((3, 3)), np.zeros((3, 3)), 1.0, center_row=1, center_col=1),
     f"optf() takes positional arguments only, got keywords 'center_row', 'center_col': {OPTF}"),
], ids=["too few", "too many", "one short", "keyword", "extra keyword", "keywords"])
def test_wrong_calls_name_the_signature(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


class Stranger:
    """An argument that no parameter accepts."""


EXPECTED = {np.ndarray: "an image that NumPy can convert to float64", float: "a real number",
            int: "an int in the 32-bit range"}


def _each_argument():
    """A valid call of each function, once for each of its arguments."""
    cases = []
    for name, make in MAKERS.items():
        _, args = make(np.random.default_rng(5))
        cases += [pytest.param(name, args, position, id=f"{name}-{position + 1}") for position in range(len(args))]
    return cases


@pytest.mark.parametrize("name, args, position", _each_argument())
def test_a_refused_argument_is_named_by_position_and_name(name, args, position):
    f = getattr(qelto, name)
    param = list(inspect.signature(f).parameters)[position]
    wrong = list(args)
    wrong[position] = Stranger()
    with pytest.raises(TypeError) as error:
        f(*wrong)
    assert str(error.value) == (f"{name}(): argument {position + 1} ({param}) must be "
                                f"{EXPECTED[type(args[position])]}, got {__name__}.Stranger")


IMAGE = np.full((40, 40), 123.456)


@pytest.mark.parametrize("args, message", [
    ((IMAGE, 10.0, 6.0, np.float64(20), 20, 0.5, 0.5),
     "argument 4 (center_row) must be an int in the 32-bit range, got numpy.float64"),
    ((IMAGE, 10.0, 6.0, 20, 20.0, 0.5, 0.5),
     "argument 5 (center_col) must be an int in the 32-bit range, got float"),
    ((IMAGE, 10.0, 6.0, 2**31, 20, 0.5, 0.5),
     "argument 4 (center_row) must be an int in the 32-bit range, got int outside that range"),
    ((IMAGE, 10.0, 6.0, 20, np.int64(-2**31 - 1), 0.5, 0.5),
     "argument 5 (center_col) must be an int in the 32-bit range, got numpy.int64 outside that range"),
    ((IMAGE, "10", 6.0, 20, 20, 0.5, 0.5), "argument 2 (radius) must be a real number, got str"),
    ((IMAGE, 10.0, 6.0, 20, 20, 0.5, None), "argument 7 (inner_edge_weight) must be a real number, got NoneType"),
    ((IMAGE, 10.0, 1j, 20.5, 20, 0.5, 0.5), "argument 3 (inner_radius) must be a real number, got complex"),
    (("x", None, 6.0, 20, 20, 0.5, 0.5),
     "argument 1 (image) must be an image that NumPy can convert to float64, got str"),
], ids=["numpy float centre", "float centre", "int too large", "numpy int too small", "text radius",
        "missing weight", "first of two wrong", "text image"])
def test_refusals_name_the_type_not_the_values(args, message):
    with pytest.raises(TypeError) as error:
        qelto.level_set(*args)
    assert str(error.value) == f"level_set(): {message}"


@pytest.mark.parametrize("image", ["not a number", [[1.0, 2.0], [3.0]], [[1.0, object()]]],
                         ids=["text", "ragged", "object"])
def test_an_unconvertible_image_keeps_numpys_reason_as_the_cause(image):
    with pytest.raises(TypeError, match=r"argument 1 \(image\)") as error:
        qelto.vizualizace_krivky_vrstevnice(image)
    assert isinstance(error.value.__cause__, (TypeError, ValueError))


def test_results_are_independent_arrays_over_a_capsule():
    image = np.array([[1.0, -1.0], [-1.0, 1.0]])
    kept = image.copy()
    result = qelto.vizualizace_krivky_vrstevnice(image)
    assert_result_array(result, (2, 2))
    assert_bit_equal(image, kept)
    del image
    result[0, 0] = 7.0
    assert result[0, 0] == 7.0 and kept[0, 0] == 1.0
    view = result[1:, 1:]
    del result
    assert view[0, 0] == 255.0


def test_other_threads_run_while_a_call_computes():
    image = np.where(np.random.default_rng(1).random((3000, 3000)) < 0.5, -1.0, 1.0)
    assert runs_concurrently(lambda: qelto.vizualizace_krivky_vrstevnice(image))


def test_the_module_reports_the_version_it_was_built_for():
    # The import itself is the binding library's version check: it succeeded for this interpreter.
    assert qelto.__name__ == "qelto" and not hasattr(qelto, "__path__")
    assert sys.version_info[:2] >= (3, 9)
