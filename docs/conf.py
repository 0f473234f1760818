"""Sphinx configuration: the reference from the docstrings (numpydoc), the user guide, the command's
reference from its argument parser (sphinx-argparse) and the gallery, run on every build
(sphinx-gallery). Build with ``./scripts/docs.sh``; the HTML lands in ``docs/_build/html``."""
import qelto

project = "qelto"
author = "the qelto developers"
copyright = "the qelto developers"
release = version = qelto.__version__

extensions = [
    "sphinx.ext.autodoc",
    "numpydoc",
    "sphinxarg.ext",
    "sphinx_gallery.gen_gallery",
]

# Every internal reference must resolve (the build runs with -n -W). Nothing is fetched from the
# network: no intersphinx, and the signatures leave out the annotations, which would name other
# projects' types; the docstrings' Parameters sections give the types.
nitpicky = True
# Quotes and ellipses only: "--out" in the command's help stays two hyphens.
smartquotes_action = "qe"
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

# The napari plugin's reference is read without napari and Qt, which the docs extra leaves out (they
# are large, and Qt needs a display's libraries): autodoc stands in for them while it imports.
autodoc_mock_imports = ["napari", "magicgui", "qtpy"]

exclude_patterns = ["_build", "examples", "README.md", "auto_examples/*.ipynb", "auto_examples/*.py",
                    "auto_examples/*.zip", "auto_examples/*.json", "auto_examples/*.md5"]

html_theme = "pydata_sphinx_theme"
html_title = f"qelto {release}"
html_theme_options = {"navigation_with_keys": False, "show_prev_next": False}

sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "abort_on_example_error": True,
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
}
