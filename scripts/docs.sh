#!/usr/bin/env bash
# Builds the documentation site from nothing: the reference from the docstrings, the user guide, the
# command's reference from its parser and the gallery, whose examples run during the build. Every
# warning is an error, and so is an internal reference that does not resolve (-n) or an example that
# fails. The HTML lands in docs/_build/html.
# ./scripts/docs.sh makes .venv-docs and installs ".[docs]" into it; ./scripts/docs.sh PYTHON uses
# an interpreter that already has the docs extra (test.sh passes its own).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ge 1 ]; then
    python=$1
else
    python3 -m venv .venv-docs
    .venv-docs/bin/python -m pip install --quiet ".[docs]"
    python=.venv-docs/bin/python
fi
# A clean build, so that every example runs again.
rm -rf docs/_build docs/auto_examples docs/sg_execution_times.rst
"$python" -m sphinx -W -n --keep-going -b html docs docs/_build/html
echo "docs.sh: the site is in docs/_build/html (open docs/_build/html/index.html)"
