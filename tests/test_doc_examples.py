"""The Examples sections of the public docstrings run as doctests.

The module's docstrings are written in its type stubs, so they are run from the installed module's
``__doc__``, which the build copies from the stubs. Every public function and class named here must
have an example; the reference in docs/ is made from these same docstrings.
"""
import doctest
import inspect
import importlib

import pytest

import qelto

FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE

# Where each documented object lives; a module that cannot be imported here (the napari plugin
# without Qt) is skipped, and says why.
DOCUMENTED = {
    "qelto": ["filtr", "level_set", "optf", "vizualizace_krivky_vrstevnice", "set_num_threads",
              "get_num_threads"],
    "qelto_tools": ["measure_ring", "track_ring", "RingResult", "RingTracker",
                    "segment", "track", "filter_frames", "contour",
                    "check_parameters", "as_grey", "GreyMap", "expand",
                    "segment_image", "flow_image", "filter_image", "contour_mask", "Waveform"],
    "qelto_tools.units": ["check_pixel_size"],
    "qelto_napari.widget": ["RingWidget"],
}
CASES = [(module, name) for module, names in DOCUMENTED.items() for name in names]


@pytest.mark.parametrize("module, name", CASES, ids=[f"{m}.{n}" for m, n in CASES])
def test_the_examples_run_and_show_what_they_say(module, name, tmp_path, monkeypatch):
    if module.startswith("qelto_napari"):
        pytest.importorskip("napari")
        try:
            importlib.import_module(module)
        except ImportError as error:  # Qt's system libraries are missing
            pytest.skip(f"{module} does not import here: {error}")
    target = getattr(importlib.import_module(module), name)
    # Examples that write files write them into the current folder.
    monkeypatch.chdir(tmp_path)
    tests = doctest.DocTestParser().get_doctest(target.__doc__ or "", {}, f"{module}.{name}", None, 0)
    assert tests.examples, f"{module}.{name} has no example"
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    report = []
    runner.run(tests, out=report.append)
    assert runner.failures == 0, "".join(report)


def test_the_module_functions_document_every_section():
    for name in DOCUMENTED["qelto"]:
        doc = getattr(qelto, name).__doc__
        sections = [line.strip() for line, rule in zip(doc.splitlines(), doc.splitlines()[1:])
                    if rule.strip() and set(rule.strip()) == {"-"}]
        takes_arguments = bool(inspect.signature(getattr(qelto, name)).parameters)
        assert sections[:1] == (["Parameters"] if takes_arguments else ["Returns"]), (name, sections)
        assert {"Returns", "Raises", "Examples"} <= set(sections), (name, sections)
