#!/usr/bin/env bash
# Builds and installs the module with `pip install .`; the same CMake build also makes the C++ tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
CMAKE_BUILD_PARALLEL_LEVEL=$jobs python3 -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C build-dir=build/py -C cmake.define.SORVANE_TESTS=ON "$@" .
