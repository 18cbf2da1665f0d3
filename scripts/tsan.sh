#!/usr/bin/env bash
# ThreadSanitizer: builds the library and the C++ tests instrumented (gcc, build directory
# build/tsan) and runs the C++ tests. The first data race or lock-order report fails the run.
#
# usage: scripts/tsan.sh [build|run]   (default: both, build first)
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
case "$what" in
  all | build | run) ;;
  *) echo "usage: $0 [build|run]" >&2; exit 2 ;;
esac
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

if [ "$what" = all ] || [ "$what" = build ]; then
  cmake -S . -B build/tsan -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
    -DSORVANE_SANITIZE=thread -DSORVANE_TESTS=ON -DSORVANE_PYTHON=OFF >/dev/null
  cmake --build build/tsan -j "$jobs"
fi
[ "$what" = all ] || [ "$what" = run ] || exit 0

# gcc 12's ThreadSanitizer cannot place its shadow memory when the kernel randomises more than 28
# bits of the address space; the tests then run with address randomisation turned off.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
# The suppressions name one blind spot of an uninstrumented libstdc++ (see the file).
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
  "${run[@]}" ctest --test-dir build/tsan --output-on-failure --no-tests=error -j "$jobs"
