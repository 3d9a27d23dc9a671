#!/usr/bin/env bash
# Builds the engine's WebAssembly module (engine/wasm) with Debian's Emscripten. The build
# folder persists between runs, so only changed sources are compiled again.
# Outputs in $WASM_BUILD_DIR (default build/wasm): quorvel_wasm.js, quorvel_wasm_bg.wasm,
# LICENSE, engine-manifest.json.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v emcmake >/dev/null; then
  echo "emcmake not found (install the emscripten package)" >&2
  exit 1
fi
export NODE_PATH=/usr/share/nodejs
# Debian's Emscripten runs on Debian's Python; reaching it through a version manager's shims on
# PATH costs about a second of start-up per compiled source.
export EMSDK_PYTHON=${EMSDK_PYTHON:-/usr/bin/python3}
OUT=${WASM_BUILD_DIR:-build/wasm}
JOBS=${JOBS:-$(nproc)}
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$OUT/build.ninja" ]; then
  emcmake cmake -S engine/wasm -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Release "${LAUNCHER[@]}"
fi
cmake --build "$OUT" -j "$JOBS"
