#!/usr/bin/env bash
# Runs the benchmarks of the module end to end over loopback. Never part of the tests.
#
# usage: bench/run.sh [--quick] [--no-build] [PART...]
#   PART: requests streams memory cpp   (default: all four)
#   --quick     smaller counts (a smoke run, numbers not for the README)
#   --no-build  use build/py-dev as it is (or PYTHONPATH as given) instead of building the module
#
# It installs what it needs and nothing into the project's own environment:
#   - nginx-light and wrk from Debian (apt-get, when missing);
#   - the `openai` package into its own venv, build/bench-venv (the peer the module is compared with).
# Every server it starts listens on 127.0.0.1 and is stopped before it exits.
# Results: printed as Markdown tables, and kept as JSON in build/bench-results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=()
build=1
parts=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=(--quick) ;;
    --no-build) build=0 ;;
    requests | streams | memory | cpp) parts+=("$arg") ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done
[ ${#parts[@]} -gt 0 ] || parts=(requests streams memory cpp)

# Debian tools.
missing=()
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
fi

# The peer: the openai package, in a venv of its own.
venv=build/bench-venv
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/python" -c "import openai" 2>/dev/null ||
  "$venv/bin/python" -m pip install -q --disable-pip-version-check openai ||
  echo "warning: could not install the openai package; its rows are skipped" >&2

# The module, built in place (no pip install).
if [ "$build" = 1 ]; then
  cmake -S . -B build/py-dev -G Ninja -DSORVANE_PYTHON=ON -DSORVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build/py-dev -j "${BENCH_JOBS:-3}" >/dev/null
fi
export PYTHONPATH="${PYTHONPATH:-$root/build/py-dev}"
py="$root/$venv/bin/python"

results=$root/build/bench-results.json
rm -f "$results"
echo "# Benchmarks $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "- machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(free -g | awk '/Mem:/ {print $2}') GiB"
echo "- load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "- $(python3 --version), $(nginx -v 2>&1 | sed 's/.*: //'), openai $("$py" -c 'import openai; print(openai.__version__)' 2>/dev/null || echo missing)"
echo "- commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src bindings || echo ' (with local changes)')"

cd bench
for part in "${parts[@]}"; do
  case "$part" in
    requests) "$py" bench_requests.py "${quick[@]}" --results "$results" ;;
    streams) "$py" bench_streams.py "${quick[@]}" --results "$results" ;;
    memory) "$py" bench_memory.py "${quick[@]}" --results "$results" ;;
    cpp) echo; echo "### C++ micro-benchmarks"; echo; echo '```'; bash run_cpp.sh; echo '```' ;;
  esac
done
echo
echo "- load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
