#!/usr/bin/env bash
# Installs everything, builds, and runs every test: the C++ units (ctest) and the module's tests
# (pytest); then the same under AddressSanitizer with UndefinedBehaviorSanitizer (C++ and Python),
# the C++ units under ThreadSanitizer, the compiler's lock checks (a clang build with
# -Wthread-safety, compile only), each fuzz target for a short fixed time, and the shape of the
# source tree (no include cycles among units, client/ reaching no protocol's own header, no
# oversized code file). Each run goes on even when an earlier one failed; any failure or
# sanitizer finding fails the whole.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

failed=()
run() {
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  if "$@"; then
    echo "=== $name: passed ($((SECONDS - start)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
}
unit_tests() {
  ctest --test-dir build/py --output-on-failure --no-tests=error -j "$(nproc 2>/dev/null || echo 2)" &&
    python3 -m pytest -q tests/python
}
run "tests" unit_tests
run "asan+ubsan" bash scripts/sanitize.sh
run "tsan" bash scripts/tsan.sh
run "thread-safety" bash scripts/thread_safety.sh
run "fuzz" bash scripts/fuzz.sh
run "structure" python3 scripts/check_structure.py

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all passed: tests, asan+ubsan, tsan, thread-safety, fuzz, structure"
