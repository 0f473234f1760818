#!/usr/bin/env bash
# Installs the system packages the build needs (a C++17 compiler with its sanitizer runtimes, CMake,
# Ninja, Python's venv) and those of the napari viewer tests (a virtual X server, the libraries of
# Qt's xcb platform and OpenGL) on a Debian or Ubuntu machine, when run as root. Elsewhere it only
# says what it skipped: the build then uses what the machine has (pip brings CMake and Ninja when
# missing), and the viewer tests skip.
set -euo pipefail
packages=(g++ cmake ninja-build python3-venv)
packages+=(xvfb xauth libgl1 libegl1 libgl1-mesa-dri libglib2.0-0 libfontconfig1 libdbus-1-3 libxkbcommon-x11-0
           libxcb-cursor0 libxcb-icccm4 libxcb-image0 libxcb-keysyms1 libxcb-randr0 libxcb-render-util0
           libxcb-shape0 libxcb-xinerama0 libxcb-xinput0 libxcb-xkb1)
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "system-packages.sh: not root on a Debian-like system; skipping ${packages[*]}" >&2
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
