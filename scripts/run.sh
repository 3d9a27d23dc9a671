#!/usr/bin/env bash
# Builds and runs the product.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF
cmake --build build/release -j "$(nproc)"
# The engine module the web pages load (build/wasm), which the studio embeds under /native/.
WASM_BUILD_DIR=build/wasm bash scripts/build-wasm.sh
echo "The studio window is not built yet: this build produces the engine libraries and the studio command library (build/release/studio/libquorvel_studio.a)."
