#!/usr/bin/env bash
# Installs everything, builds and installs the module and runs the main job (see README), saying
# what it is doing at each step and showing the build's progress.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "==> 1/3 Installing the Debian and Python packages the build needs (scripts/setup.sh)"
bash scripts/setup.sh
echo "==> 2/3 Building the module and installing it with pip (scripts/build.sh; build directory build/py)"
bash scripts/build.sh
echo "==> 3/3 Running the demo (scripts/demo.py)"
python3 scripts/demo.py
