#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Idempotent: runs
# apt-get only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libfmt-dev nlohmann-json3-dev libsodium-dev zlib1g-dev libbrotli-dev unicode-data
  libmicrohttpd-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  liblz4-dev libsqlite3-dev libicu-dev
  libwebkit2gtk-4.1-dev xvfb xauth
  emscripten chromium
  python3 python3-networkx python3-scipy python3-numpy python3-igraph python3-hnswlib libhnswlib-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
