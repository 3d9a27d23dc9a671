#!/usr/bin/env bash
# Builds and runs the product.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The web app first: the shell embeds studio/web/dist.
bash scripts/web.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF
cmake --build build/release -j "$(nproc)"
echo "The studio window is not built yet: this build produces the engine libraries and the studio command library (build/release/studio/libquorvel_studio.a)."
