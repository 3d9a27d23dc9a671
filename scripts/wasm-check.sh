#!/usr/bin/env bash
# Compiles every engine source with Debian's em++ (Emscripten 3.1.6, libc++ 13). The engine must
# stay free of what that toolchain lacks; the WebAssembly build supplies its own crypto backend.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v em++ >/dev/null; then
  echo "em++ not found (install the emscripten package)" >&2
  exit 1
fi
export NODE_PATH=/usr/share/nodejs
OUT=${WASM_BUILD_DIR:-build/wasm}
mkdir -p "$OUT/include" "$OUT/obj"
# Header-only libraries, reached without pulling in the host's C library headers.
ln -sfn /usr/include/fmt "$OUT/include/fmt"
ln -sfn /usr/include/nlohmann "$OUT/include/nlohmann"

# Generated sources from the native build, when they exist.
GEN=build/test/engine/generated

mapfile -t SOURCES < <(find engine/src -name '*.cpp' ! -name '*_test.cpp' ! -name '*_testutil.cpp' | sort)
fail=0
pids=()
for src in "${SOURCES[@]}" $(ls "$GEN"/*.cpp 2>/dev/null); do
  obj="$OUT/obj/$(echo "$src" | tr '/' '_').o"
  em++ -std=c++20 -O1 -Wall -Wextra -DFMT_HEADER_ONLY=1 -DQUORVEL_WASM=1 \
       -Iengine/src -I"$GEN" -isystem "$OUT/include" -c "$src" -o "$obj" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$(nproc)" ]; then
    wait "${pids[0]}" || fail=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || fail=1; done
if [ $fail -ne 0 ]; then
  echo "wasm check: em++ failed" >&2
  exit 1
fi
echo "wasm check: ${#SOURCES[@]} engine sources compiled with em++"
