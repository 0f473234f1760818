#!/usr/bin/env bash
# Installs the system packages the build needs (scripts/system-packages.sh), then builds and
# installs qelto with its private stage module and the napari plugin into a fresh virtual
# environment and runs the whole test suite (the napari viewer tests under a virtual X server),
# then builds the documentation site there (scripts/docs.sh: warnings are errors, the gallery runs),
# then builds and runs the C++ test programs of the thread pool and the kernels with ctest, plain and
# under ThreadSanitizer.
# Then builds a second copy with AddressSanitizer and UndefinedBehaviorSanitizer in an environment
# of its own and runs the test suite but for the robustness, batch and napari tests against it; any
# sanitizer report ends that run with a failure. Extra arguments go to both pytest runs.
# QELTO_SANITIZE=0 skips the second run (for a quick local check).
# Each stage starts with a banner that tells the time since the start.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
stage() {
    local elapsed=$((SECONDS - started))
    printf '\n==== test.sh [%d:%02d] %s\n' $((elapsed / 60)) $((elapsed % 60)) "$*" >&2
}

stage "system packages (scripts/system-packages.sh)"
./scripts/system-packages.sh

venv=.venv-test
stage "building and installing qelto with the test, napari and docs extras into $venv (pip, quiet)"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet ".[test,napari,napari-test,docs]" -Ccmake.define.QELTO_TESTING=ON
# The napari viewer tests need Qt's system libraries and an X server: a virtual one when
# system-packages.sh could install it. Without them they skip, and say why.
viewer=()
qt_plugins=()
if ! "$venv/bin/python" -c 'import PyQt6.QtGui' 2>/dev/null; then
    echo "test.sh: Qt does not load here (system-packages.sh installs its libraries as root); skipping the napari tests that need it" >&2
    qt_plugins=(-p no:pytestqt -p no:napari)
elif command -v xvfb-run >/dev/null 2>&1; then
    viewer=(xvfb-run -a)
elif [ -z "${DISPLAY:-}" ]; then
    echo "test.sh: no xvfb-run and no display (system-packages.sh installs xvfb as root); skipping the napari viewer tests" >&2
fi
stage "the test suite"
"${viewer[@]}" "$venv/bin/python" -m pytest -q "${qt_plugins[@]}" "$@"
stage "the documentation site (scripts/docs.sh)"
./scripts/docs.sh "$venv/bin/python"

# The C++ test programs of the thread pool and the kernels (no Python), built on their own and
# run by ctest, then again under ThreadSanitizer: any data race ends that run with a failure.
# TSan's die_after_fork is off because a test forks on purpose, to check the child's pool.
cpp_tests() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DQELTO_PYTHON_MODULE=OFF -DQELTO_CPP_TESTS=ON "$@" >/dev/null
    cmake --build "$dir" >/dev/null
    ctest --test-dir "$dir" --output-on-failure
}
if ! command -v cmake >/dev/null 2>&1 || ! command -v ninja >/dev/null 2>&1; then
    "$venv/bin/python" -m pip install --quiet cmake ninja
    export PATH="$PWD/$venv/bin:$PATH"
fi
stage "the C++ test programs"
cpp_tests build-cpp-tests
stage "the C++ test programs under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:die_after_fork=0:second_deadlock_stack=1 \
    cpp_tests build-cpp-tsan -DQELTO_THREAD_SANITIZER=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ "${QELTO_SANITIZE:-1}" = 0 ]; then
    stage "done (QELTO_SANITIZE=0: no sanitizer run)"
    exit 0
fi

svenv=.venv-sanitize
stage "building and installing the AddressSanitizer build into $svenv (pip, quiet)"
python3 -m venv "$svenv"
# RelWithDebInfo keeps the symbols (a Release module is stripped) for readable reports.
"$svenv/bin/python" -m pip install --quiet ".[test]" -Ccmake.define.QELTO_TESTING=ON \
    -Ccmake.define.QELTO_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo

# The interpreter is a C program: the ASan runtime must be loaded before
# everything else, and libstdc++ with it so that ASan finds the C++ exception
# functions it intercepts. Take both from what the built module links against.
module=$("$svenv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("qelto").origin)')
libasan=$(ldd "$module" | awk '/libasan/ {print $3}')
libstdcxx=$(ldd "$module" | awk '/libstdc\+\+/ {print $3}')
if [ -z "$libasan" ] || [ -z "$libstdcxx" ]; then
    echo "test.sh: the sanitizer build of $module does not link libasan and libstdc++" >&2
    exit 1
fi

# Leak detection is off because the interpreter keeps memory until exit;
# allocator_may_return_null lets an impossible allocation become MemoryError.
# The timing, signal and resident-memory tests of test_robustness.py mean
# nothing under ASan's allocator and are left to the first run, like the batch tests (the Python
# batch layer in child processes) and the napari tests (their environment has no napari, and Qt's
# libraries are not built for ASan). --capture=sys
# leaves file descriptor 2 alone, so that a report that ends the process is seen.
stage "the test suite on the sanitizer build"
LD_PRELOAD="$libasan $libstdcxx" \
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:detect_stack_use_after_return=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
QELTO_SANITIZED=1 \
    "$svenv/bin/python" -m pytest -q -p no:cacheprovider --capture=sys --ignore=tests/test_robustness.py \
    --ignore=tests/test_batch.py --ignore=tests/test_napari.py "$@"
stage "done"
