#!/usr/bin/env bash
# The compiler's lock checks: clang compiles every source of the library and of the module (both
# variants: the one a user gets and the test build with its hooks) with -Wthread-safety (the
# annotations of src/base/thread_annotations.h), any finding an error (CMakeLists.txt adds the
# flags to those targets whenever the compiler is clang).
#
# The sources are compiled in the fuzz build (build/fuzz: clang, libFuzzer's coverage with ASan
# and UBSan), which this script configures: scripts/fuzz.sh links its targets against the same
# objects, so the library is compiled with clang once for both. Nothing is linked or run here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
py=$(python3 -c 'import sys; print(sys.executable)')

cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DSORVANE_FUZZ=ON -DSORVANE_PYTHON=ON -DSORVANE_TESTS=ON -DPython_EXECUTABLE="$py" >/dev/null
# The objects of the library and of both variants of the module.
mapfile -t objects < <(ninja -C build/fuzz -t targets all |
  sed -n 's/^\(CMakeFiles\/\(sorvane_core\|_sorvane\|_sorvane_testing\)\.dir\/.*\.o\): .*/\1/p')
ninja -C build/fuzz -j "$jobs" "${objects[@]}"
