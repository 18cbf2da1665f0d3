#!/usr/bin/env bash
# Runs the benchmarks of the module end to end over loopback. Never part of the tests.
#
# usage: bench/run.sh [--quick] [--no-build] [--tree DIR] [PART...]
#   PART: requests fresh scale streams memory startup cpp   (default: all seven)
#   --quick     smaller counts (a smoke run, numbers not for the README)
#   --no-build  use build/py-dev as it is (or PYTHONPATH as given) instead of building the module
#   --tree DIR  measure the module and C++ core of another checkout of this project (for example a
#               worktree at an older commit, for before/after tables); the scripts stay this tree's
# At the end it prints every target against its floor, from this run's results.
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
tree=$root
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=(--quick) ;;
    --no-build) build=0 ;;
    --tree) shift; tree=$(cd "${1:?--tree needs a directory}" && pwd) ;;
    requests | fresh | scale | streams | memory | startup | cpp) parts+=("$1") ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
[ ${#parts[@]} -gt 0 ] || parts=(requests fresh scale streams memory startup cpp)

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
  cmake -S "$tree" -B "$tree/build/py-dev" -G Ninja -DSORVANE_PYTHON=ON -DSORVANE_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$tree/build/py-dev" -j "${BENCH_JOBS:-3}" >/dev/null
fi
export PYTHONPATH="${PYTHONPATH:-$tree/build/py-dev}"
py="$root/$venv/bin/python"

results=$root/build/bench-results.json
rm -f "$results"
echo "# Benchmarks $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "- machine: $(nproc --all) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(free -g | awk '/Mem:/ {print $2}') GiB; this run may use $(nproc) of them (the module's loops follow that count)"
echo "- load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "- $(python3 --version), $(nginx -v 2>&1 | sed 's/.*: //'), openai $("$py" -c 'import openai; print(openai.__version__)' 2>/dev/null || echo missing)"
echo "- module: commit $(git -C "$tree" rev-parse --short HEAD)$(git -C "$tree" diff --quiet HEAD -- src bindings ||
  echo ' (with local changes)'), version $("$py" -c 'import _sorvane; print(_sorvane.version())' 2>/dev/null ||
  echo 'not importable'), from $PYTHONPATH"
echo "- scripts: commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- bench || echo ' (with local changes)')"

cd bench
for part in "${parts[@]}"; do
  case "$part" in
    requests) "$py" bench_requests.py "${quick[@]}" --results "$results" ;;
    fresh) "$py" bench_fresh.py "${quick[@]}" --results "$results" ;;
    scale) "$py" bench_scale.py "${quick[@]}" --results "$results" ;;
    streams) "$py" bench_streams.py "${quick[@]}" --results "$results" ;;
    memory) "$py" bench_memory.py "${quick[@]}" --results "$results" ;;
    startup) "$py" bench_startup.py "${quick[@]}" --results "$results" ;;
    cpp) echo; echo "### C++ micro-benchmarks"; echo; echo '```'; bash run_cpp.sh --tree "$tree"; echo '```' ;;
  esac
  echo "- load average after $part: $(cut -d' ' -f1-3 /proc/loadavg)"
done
[ -f "$results" ] && "$py" bench_targets.py "$results"
echo
echo "- load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
