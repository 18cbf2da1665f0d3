#!/usr/bin/env bash
# Builds and installs the module with `pip install .` (build directory build/py). The module
# installed is the one a user gets: it has no test entry points.
#
# usage: scripts/build.sh [--tests] [pip arguments...]
#   --tests  the same CMake build also makes the C++ tests (build/py/sorvane_tests) and the test
#            build of the module (build/py/testing/_sorvane.*, with the private hooks the Python
#            tests use; never installed)
#
# It shows the build's progress (CMake's steps and ninja's [n/N] lines); the whole output goes to
# build/py.log, and its end is shown when the build fails. CMAKE_BUILD_PARALLEL_LEVEL limits the
# parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=OFF
if [ "${1:-}" = --tests ]; then
  tests=ON
  shift
fi
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
log=build/py.log
mkdir -p build
set +e
CMAKE_BUILD_PARALLEL_LEVEL=$jobs python3 -m pip install -v --disable-pip-version-check --no-build-isolation \
  -C build-dir=build/py -C cmake.define.SORVANE_TESTS=$tests "$@" . 2>&1 |
  tee "$log" | grep --line-buffered -E '^ *(\*\*\* |\[[0-9]+/[0-9]+\] )|^Successfully installed' |
  grep --line-buffered -v ' using CMake ' | sed -u 's/^ *//'
status=${PIPESTATUS[0]}  # pip's: a filter finding nothing to show is no failure
set -e
if [ "$status" -ne 0 ]; then
  echo "build: pip install failed (exit $status); the end of $log:"
  grep -vE '^ *\[[0-9]+/[0-9]+\] ' "$log" | tail -n 60
  exit "$status"
fi
