#!/usr/bin/env bash
# Builds and runs the product: the studio window on the in-memory default (start-up opens no
# database file). Extra cmake arguments (for example -DQUORVEL_EXTRA_ASSET_ROOTS=...) pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The engine module the web pages load (build/wasm), then the web app, which carries it under
# /native/; the window embeds studio/web/dist.
WASM_BUILD_DIR=build/wasm bash scripts/build-wasm.sh
bash scripts/web.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF "$@"
cmake --build build/release -j "$(nproc)" --target quorvel-studio quorvel-trainer quorvel
# build/release/studio/quorvel is the maintenance tool that Storage Diagnostics names.
exec build/release/studio/quorvel-studio
