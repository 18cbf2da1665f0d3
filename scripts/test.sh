#!/usr/bin/env bash
# Installs everything, builds, and runs every test: the C++ units (ctest) and the module's tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build/py --output-on-failure --no-tests=error -j "$(nproc 2>/dev/null || echo 2)"
python3 -m pytest -q tests/python
