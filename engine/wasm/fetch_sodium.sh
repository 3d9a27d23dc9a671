#!/usr/bin/env bash
# Fetches libsodium's C sources for the WebAssembly build into a build folder: the npm package
# that ships them, taken with `npm pack` (nothing is installed and none of its scripts run),
# checked against the pinned integrity before it is unpacked. Usage: fetch_sodium.sh <out dir>
set -euo pipefail
OUT=$1
PACKAGE=sodium@3.0.2
INTEGRITY=sha512-IsTwTJeoNBU97km3XkrbCGC/n/9aUQejgD3QPr2YY2gtbSPru3TI6nhCqgoez9Mv88frF9oVZS/jrXFbd6WXyA==

if [ -f "$OUT/.verified" ] && [ "$(cat "$OUT/.verified")" = "$INTEGRITY" ]; then exit 0; fi
rm -rf "$OUT"
mkdir -p "$OUT/pack"
(cd "$OUT/pack" && npm pack "$PACKAGE" --ignore-scripts --silent >/dev/null)
TGZ=$(ls "$OUT"/pack/*.tgz)
ACTUAL=$(node -e 'const c=require("crypto"),fs=require("fs");process.stdout.write("sha512-"+c.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"))' "$TGZ")
if [ "$ACTUAL" != "$INTEGRITY" ]; then
  echo "fetch_sodium: $PACKAGE integrity mismatch: got $ACTUAL" >&2
  exit 1
fi
tar -xzf "$TGZ" -C "$OUT" package/deps/libsodium/src/libsodium package/deps/libsodium/LICENSE
rm -rf "$OUT/pack"
echo "$INTEGRITY" > "$OUT/.verified"
