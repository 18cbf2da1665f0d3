#!/usr/bin/env bash
# Installs what building and testing need: Debian packages (as root) and Python packages.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libasio-dev libyaml-dev libidn2-dev
          libssl-dev libgtest-dev nghttp2-server)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
python3 -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "pytest>=7" "cryptography>=41"
