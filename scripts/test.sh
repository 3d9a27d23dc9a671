#!/usr/bin/env bash
# Builds and runs every test: the engine's WebAssembly module (Emscripten) and its Node tests, the
# web app and its unit tests, everything native under AddressSanitizer + UndefinedBehaviorSanitizer
# (the window self-test under Xvfb), then the browser tests in Debian's Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD=${BUILD_DIR:-build/test}
JOBS=${JOBS:-$(nproc)}
# Compiler cache: paths are taken relative to the checkout, so clones share one cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

# The engine module first: the web app carries it under /native/ and its tests load it.
WASM_BUILD_DIR=build/wasm JOBS=$JOBS bash scripts/build-wasm.sh
# The web app next: the shell embeds studio/web/dist.
bash scripts/web.sh test

# Sixteen sources to a compile unit: the headers they share (GoogleTest above all) are read once
# per unit, which halves the build. Everyday builds compile file by file.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON -DQUORVEL_TESTS=ON \
      -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

# The module against native files, in Node.
QUORVEL_IMAGE_TOOL="$BUILD/engine/quorvel_image_tool" node --test engine/wasm/test/*.test.mjs

# Browser tests of the web app, served by the shell's test server from this build.
QUORVEL_SERVE_ASSETS="$PWD/$BUILD/studio/serve_assets" QUORVEL_TRAINER="$PWD/$BUILD/studio/quorvel-trainer" \
  QUORVEL_IMAGE_TOOL="$PWD/$BUILD/engine/quorvel_image_tool" \
  bash scripts/web.sh e2e
