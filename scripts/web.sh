#!/usr/bin/env bash
# Builds the web app (studio/web) into studio/web/dist, which the desktop shell embeds.
#   scripts/web.sh build   npm ci + production build
#   scripts/web.sh test    the above, then the unit tests (vitest)
#   scripts/web.sh e2e     the browser tests in Debian's chromium, against the shell's test
#                          server (QUORVEL_SERVE_ASSETS, default build/test/studio/serve_assets)
# Vite needs Node 20.19 or newer; where the machine's node is older (Debian 12 ships 18), a
# pinned Node comes from the npm registry's "node" package into build/node.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
MODE=${1:-build}
NODE_PIN=20.19.6

node_ok() {
  command -v node >/dev/null 2>&1 || return 1
  node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'
}

if ! command -v npm >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
if ! node_ok; then
  if [ ! -x "$ROOT/build/node/node_modules/.bin/node" ]; then
    mkdir -p "$ROOT/build/node"
    npm install --prefix "$ROOT/build/node" --no-audit --no-fund --save-exact "node@$NODE_PIN"
  fi
  export PATH="$ROOT/build/node/node_modules/.bin:$PATH"
fi
echo "web: node $(node --version), npm $(npm --version)"

cd studio/web
# The lockfile pins everything; .npmrc keeps onnxruntime-node from fetching binaries.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

case "$MODE" in
  build) npm run build ;;
  test)
    npm run build
    npx vitest run
    ;;
  e2e)
    if [ ! -x /usr/bin/chromium ]; then
      SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
      $SUDO apt-get update -qq
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends chromium
    fi
    npm run e2e
    ;;
  *) echo "usage: scripts/web.sh [build|test|e2e]" >&2; exit 2 ;;
esac
