#!/usr/bin/env bash
# Installs everything, builds the module and runs the main job (see README).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
python3 scripts/demo.py
