#!/usr/bin/env bash
# Installs qelto with its tools into a fresh virtual environment and runs the
# demo on the built-in sample. Extra arguments go to `qelto demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/system-packages.sh
venv=.venv
python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet ".[tools]"
"$venv/bin/qelto" demo "$@"
