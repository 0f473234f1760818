#!/usr/bin/env bash
# Builds and installs qelto with its private stage module into a fresh virtual
# environment, then runs the whole test suite. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv-test
python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet ".[test]" -Ccmake.define.QELTO_TESTING=ON
"$venv/bin/python" -m pytest -q "$@"
