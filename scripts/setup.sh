#!/usr/bin/env bash
# Installs what building and testing need: Debian packages (as root) and Python packages.
# clang and its compiler runtime (libFuzzer, sanitizers) build the fuzz targets. Says what it is
# doing, a line per step; packages already there are left alone.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libasio-dev libyaml-dev libidn2-dev
          libssl-dev libgtest-dev nghttp2-server clang)
updated=0
install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    if [ "$updated" = 0 ]; then
      echo "setup: updating the Debian package lists (apt-get update)"
      apt-get update -qq
      updated=1
    fi
    echo "setup: installing ${#missing[@]} Debian packages (apt-get): ${missing[*]}"
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}
echo "setup: checking the Debian packages"
install_missing "${packages[@]}"
# The runtime package is named after clang's major version, which the Debian release decides.
install_missing "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
echo "setup: checking the Python packages (pip): scikit-build-core, pytest, cryptography"
python3 -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "pytest>=7" "cryptography>=41"
