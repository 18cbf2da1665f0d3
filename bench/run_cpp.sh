#!/usr/bin/env bash
# Builds the C++ micro-benchmarks (bench/*.cc, Release, -DSORVANE_BENCH=ON) and runs each one.
# usage: bench/run_cpp.sh [--tree DIR] [NAME...]   (default: every bench/*.cc of the tree)
#   --tree DIR  build and run another checkout's benchmarks (for before/after figures)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --tree ]; then
  cd "${2:?--tree needs a directory}"
  shift 2
fi
build=build/bench
jobs=${BENCH_JOBS:-3}
cmake -S . -B "$build" -G Ninja -DSORVANE_BENCH=ON -DSORVANE_PYTHON=OFF -DSORVANE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in bench/*.cc; do names+=("$(basename "$src" .cc)"); done
fi
ninja -C "$build" -j "$jobs" "${names[@]}" >/dev/null
for name in "${names[@]}"; do
  echo "## $name"
  "$build/$name"
  echo
done
