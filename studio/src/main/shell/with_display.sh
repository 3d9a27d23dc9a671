#!/usr/bin/env bash
# Runs a program that needs a display: under xvfb-run when it is installed, else on the display
# already there; exits 77 (a skipped test) when neither can be had.
set -u
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$@"
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$@"
fi
echo "skipped: no display server can be started (xvfb-run is not installed and there is no display)" >&2
exit 77
