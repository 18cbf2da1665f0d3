#!/usr/bin/env bash
# Installs everything, builds, and runs every test: the C++ units (ctest) and the module's tests
# (pytest) against the optimised build, with a check that the module pip installed (the one a
# user gets) has no test entry points; then the same under AddressSanitizer with
# UndefinedBehaviorSanitizer (C++ and Python), the C++ units under ThreadSanitizer, the
# compiler's lock checks (clang with -Wthread-safety over every source of the library and the
# module), each fuzz target for a short fixed time, and the shape of the source tree (no include
# cycles among units, client/ reaching no protocol's own header, no oversized code file). Each
# stage goes on even when an earlier one failed; any failure or sanitizer finding fails the whole.
#
# The cores are kept busy: the builds run one after another in the background, at a lower
# priority, and each stage's tests start as soon as its build is done, beside the next build.
# Each step's output goes to build/test-logs/<step>.log; a stage that fails has it shown.
# CMAKE_BUILD_PARALLEL_LEVEL limits the parallel jobs of every build and test run (default: the
# number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "==> setup"
bash scripts/setup.sh
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

# Runs `command...` as step NAME: its output to NAME.log, then its exit status to NAME.status.
step() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" >"$logs/$name.log" 2>&1 </dev/null || status=$?
  echo "$((SECONDS - start))" >"$logs/$name.seconds"
  echo "$status" >"$logs/$name.status.new"
  mv "$logs/$name.status.new" "$logs/$name.status"  # whole when it appears
}

# The builds, in the order their tests run. Each compiles with all the jobs it is given, so one
# at a time; tests running beside them come first (nice), which keeps them as on an idle machine.
builds() {
  renice -n 10 -p "$BASHPID" >/dev/null
  step release-build bash scripts/build.sh --tests
  step asan-build bash scripts/sanitize.sh build
  step tsan-build bash scripts/tsan.sh build
  step thread-safety bash scripts/thread_safety.sh
}
# In a process group of its own, so that stopping the run stops every compiler it started.
setsid bash -c "set -uo pipefail; logs=$logs; $(declare -f step builds); builds" &
lane=$!
trap 'kill -TERM -- -"$lane" 2>/dev/null || true' EXIT

# Waits until build step NAME has ended; its exit status. Meanwhile it says every half minute
# how far that build has come (ninja's last [n/N]), on stderr.
await() {
  local name=$1 waited=0 progress
  until [ -f "$logs/$name.status" ]; do
    if ! kill -0 "$lane" 2>/dev/null; then
      [ -f "$logs/$name.status" ] && break
      echo "the builds stopped before $name" >>"$logs/$name.log"
      echo 1 >"$logs/$name.status"
      break
    fi
    sleep 1
    waited=$((waited + 1))
    if [ $((waited % 30)) = 0 ]; then
      progress=$(grep -oE '^ *\[[0-9]+/[0-9]+\]' "$logs/$name.log" 2>/dev/null | tail -n 1 | tr -d ' ' || true)
      echo "    waiting for $name: ${progress:-the builds before it} (${waited} s)" >&2
    fi
  done
  cat "$logs/$name.status"
}

# What a log shows: all but ninja's progress lines.
show() { grep -vE '^ *\[[0-9]+/[0-9]+\] ' "$1" || true; }

failed=()
# stage NAME BUILD [command...]: waits for build step BUILD (none when "-"), then runs the
# command as step NAME (none: the build is the check).
stage() {
  local name=$1 build=$2 status=0 times=""
  shift 2
  echo "=== $name"
  if [ "$build" != - ]; then
    status=$(await "$build")
    times="build $(cat "$logs/$build.seconds" 2>/dev/null || echo ?) s"
    [ "$status" = 0 ] || show "$logs/$build.log"
  fi
  if [ "$status" = 0 ] && [ $# -gt 0 ]; then
    step "$name" "$@"
    status=$(cat "$logs/$name.status")
    times="${times:+$times, }run $(cat "$logs/$name.seconds") s"
    [ "$status" = 0 ] || show "$logs/$name.log"
  fi
  if [ "$status" = 0 ]; then
    echo "=== $name: passed ($times)"
  else
    echo "=== $name: FAILED ($times)"
    failed+=("$name")
  fi
}

# The module pip installed, as a user imports it, has only the public members; then the tests
# (against the test build of the module, build/py/testing).
unit_tests() {
  (cd / && python3 -I -c '
import _sorvane
names = sorted(n for n in dir(_sorvane) if not (n.startswith("__") and n.endswith("__")))
assert names == sorted(_sorvane.__all__), f"the installed module has more than its public members: {names}"
print("the installed module has no test entry points:", _sorvane.__file__)') &&
    ctest --test-dir build/py --output-on-failure --no-tests=error -j "$jobs" &&
    PYTHONPATH="$PWD/build/py/testing" python3 -m pytest -q tests/python
}

stage "tests" release-build unit_tests
stage "asan+ubsan" asan-build bash scripts/sanitize.sh run
stage "tsan" tsan-build bash scripts/tsan.sh run
stage "thread-safety" thread-safety
stage "fuzz" thread-safety bash scripts/fuzz.sh
stage "structure" - python3 scripts/check_structure.py

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all passed: tests, asan+ubsan, tsan, thread-safety, fuzz, structure"
