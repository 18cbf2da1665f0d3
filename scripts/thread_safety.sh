#!/usr/bin/env bash
# The compiler's lock checks: every source of the library and of the module is checked by clang
# with -Wthread-safety (the annotations of src/base/thread_annotations.h), any warning an error.
# Checked only (-fsyntax-only, each object an empty stamp): nothing is generated, linked or run
# (build directory build/clang).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

cmake -S . -B build/clang -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta -Werror=thread-safety -Werror=thread-safety-beta" \
  "-DCMAKE_CXX_COMPILE_OBJECT=<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fsyntax-only <SOURCE> && touch <OBJECT>" \
  -DSORVANE_TESTS=OFF -DSORVANE_PYTHON=ON >/dev/null
# The objects of the library and of the module (whose link is left out).
mapfile -t objects < <(ninja -C build/clang -t targets all | sed -n 's/^\(CMakeFiles\/\(sorvane_core\|_sorvane\)\.dir\/.*\.o\): .*/\1/p')
ninja -C build/clang -j "$jobs" "${objects[@]}"
