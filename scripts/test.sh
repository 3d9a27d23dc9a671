#!/usr/bin/env bash
# Builds everything under AddressSanitizer + UndefinedBehaviorSanitizer and runs every test, then
# builds the engine's WebAssembly module with Emscripten and runs its Node tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD=${BUILD_DIR:-build/test}
JOBS=${JOBS:-$(nproc)}
# Compiler cache: paths are taken relative to the checkout, so clones share one cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON -DQUORVEL_TESTS=ON \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

JOBS=$JOBS bash scripts/build-wasm.sh
export QUORVEL_IMAGE_TOOL="$BUILD/engine/quorvel_image_tool"
node --test engine/wasm/test/*.test.mjs

# The page-side loader on the real module, and the workspace page in headless Chromium.
if [ ! -d studio/web/node_modules ]; then (cd studio/web && npm ci --no-audit --no-fund); fi
(cd studio/web && npx vitest run src/engine && node --test e2e/native-workspace.test.mjs)
