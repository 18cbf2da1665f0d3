#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer with ASan and UBSan; build directory build/fuzz, shared
# with the lock checks of scripts/thread_safety.sh, which it runs first) and
# runs each one from its seeds in fuzz/corpus/<name>/ for a fixed time: 20 seconds by default,
# or the number of seconds given as the first argument (for example `bash scripts/fuzz.sh 600`).
# Further arguments name the targets to run (default: all). Targets run side by side, one per
# core. Any finding (a crash, a sanitizer report, a leak, a failed check, an input slower than
# 10 seconds, memory beyond 2 GB) fails the run; the input that caused it is kept under
# build/fuzz/findings/ and replays with `build/fuzz/fuzz_<name> <file>`.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target] [target...]" >&2
  exit 2
fi
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cc; do targets+=("$(basename "$src" .cc)"); done
fi

# The build is the lock checks' (scripts/thread_safety.sh configures it and compiles the library
# there first); then the targets to run.
bash scripts/thread_safety.sh
ninja -C build/fuzz -j "$jobs" "${targets[@]/#/fuzz_}"

# New inputs the fuzzer finds go to build/fuzz/corpus/<name>/; the seeds in the repository are
# only read.
mkdir -p build/fuzz/findings build/fuzz/logs
rm -f build/fuzz/logs/*.status
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_one() {
  local name=$1 seconds=$2
  mkdir -p "build/fuzz/corpus/$name"
  if "build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/findings/$name-" "build/fuzz/corpus/$name" "fuzz/corpus/$name" \
      >"build/fuzz/logs/$name.log" 2>&1; then
    echo ok >"build/fuzz/logs/$name.status"
    echo "fuzz_$name: ok, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/logs/$name.log" | grep -o '[0-9]*$') inputs in ${seconds}s"
  else
    echo failed >"build/fuzz/logs/$name.status"
    echo "fuzz_$name: FINDING (log: build/fuzz/logs/$name.log)"
    grep -v '^#[0-9]' "build/fuzz/logs/$name.log" | tail -n 80
    return 1
  fi
}
export -f run_one

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds" || true
passed=0
for name in "${targets[@]}"; do
  [ "$(cat "build/fuzz/logs/$name.status" 2>/dev/null)" = ok ] && passed=$((passed + 1))
done
echo "fuzz: $passed passed, $((${#targets[@]} - passed)) failed"
[ "$passed" -eq ${#targets[@]} ]
