#!/usr/bin/env bash
# AddressSanitizer with UndefinedBehaviorSanitizer: builds the library, the C++ tests and the test
# build of the module instrumented (gcc, build directory build/asan), then runs the C++ tests and
# the Python tests against that module in place. Any report fails the run: memory errors,
# undefined behaviour and leaks of the library, in the C++ tests and inside the Python process
# alike.
#
# usage: scripts/sanitize.sh [build|run]   (default: both, build first)
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
case "$what" in
  all | build | run) ;;
  *) echo "usage: $0 [build|run]" >&2; exit 2 ;;
esac
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
py=$(python3 -c 'import sys; print(sys.executable)')  # the interpreter itself, not a launcher script

if [ "$what" = all ] || [ "$what" = build ]; then
  cmake -S . -B build/asan -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
    -DSORVANE_SANITIZE=address -DSORVANE_TESTS=ON -DSORVANE_PYTHON=ON -DPython_EXECUTABLE="$py" >/dev/null
  cmake --build build/asan -j "$jobs" --target sorvane_tests _sorvane_testing
fi
[ "$what" = all ] || [ "$what" = run ] || exit 0

export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

# The module in an ordinary CPython: the ASan runtime must be loaded first, and libstdc++ with it
# so that the runtime finds the C++ throw it wraps (the interpreter itself does not link
# libstdc++). PYTHONMALLOC=malloc sends every Python allocation through the checked allocator.
# - Reports go to files, since pytest holds the output of a test whose process dies; any report
#   (from pytest or a process it starts) fails the run.
# - The leak check at exit keeps away from the thread-local blocks of modules loaded at run time
#   (intercept_tls_get_addr=0): with this runtime and glibc it can read a stale block and crash
#   when threads are still running as the interpreter exits. The library keeps no heap pointer
#   in a thread-local variable, so no leak is hidden by it.
# - The suppressions name only leaks of other extension modules that the test fixtures load
#   (see the file).
# - pytest loads no plugin of the environment (the tests use none): some start other programs,
#   whose own leaks would be reported.
reports=build/asan/reports
rm -rf "$reports" && mkdir -p "$reports"
status=0
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc \
  ASAN_OPTIONS="$ASAN_OPTIONS:intercept_tls_get_addr=0:log_path=$PWD/$reports/asan" \
  UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$PWD/$reports/ubsan" \
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-python.supp:print_suppressions=0" \
  PYTHONPATH="$PWD/build/asan/testing" PYTEST_DISABLE_PLUGIN_AUTOLOAD=1 \
  "$py" -m pytest -q -p no:cacheprovider tests/python || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports from the Python tests:"
  cat "$reports"/*
  status=1
fi
exit $status
