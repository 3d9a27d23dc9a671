#!/usr/bin/env bash
# Builds everything under AddressSanitizer + UndefinedBehaviorSanitizer and runs every test, then
# compiles the engine library with Emscripten to keep it portable to the WebAssembly build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The web app first: the shell embeds studio/web/dist.
bash scripts/web.sh test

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

# Browser tests of the web app, served by the shell's test server from this build.
QUORVEL_SERVE_ASSETS="$PWD/$BUILD/studio/serve_assets" QUORVEL_TRAINER="$PWD/$BUILD/studio/quorvel-trainer" \
  bash scripts/web.sh e2e

bash scripts/wasm-check.sh
