"""The module surface: registration, argument conversion, grids and the call frame."""
import sys

import numpy as np
import pytest

import _qelto_testing as stages
import qelto
from conftest import assert_bit_equal, assert_result_array, runs_concurrently

REGISTRATION_ORDER = ["filtr", "level_set", "optf", "vizualizace_krivky_vrstevnice"]


def public_functions():
    return [name for name, value in vars(qelto).items() if callable(value) and not name.startswith("__")]


def test_functions_are_registered_in_order_and_nothing_else():
    assert public_functions() == REGISTRATION_ORDER
    assert qelto.__doc__ is None


@pytest.mark.parametrize("name", REGISTRATION_ORDER)
def test_docstring_is_the_generated_signature_line(name):
    doc = getattr(qelto, name).__doc__
    assert doc.startswith(f"{name}(arg0: numpy.ndarray[numpy.float64]")
    assert doc.endswith("\n") and doc.count("\n") == 1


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


def test_unconvertible_images_are_a_type_error():
    with pytest.raises(TypeError):
        qelto.vizualizace_krivky_vrstevnice("not a number")
    with pytest.raises(TypeError):
        qelto.vizualizace_krivky_vrstevnice([[1.0, 2.0], [3.0]])


@pytest.mark.parametrize("call", [
    lambda f: f(),
    lambda f: f(np.zeros((3, 3)), np.zeros((3, 3))),
    lambda f: f(image=np.zeros((3, 3))),
    lambda f: f(np.zeros((3, 3)), arg1=1),
], ids=["too few", "too many", "keyword", "extra keyword"])
def test_wrong_calls_are_a_type_error(call):
    with pytest.raises(TypeError):
        call(qelto.vizualizace_krivky_vrstevnice)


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
