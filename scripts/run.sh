#!/usr/bin/env bash
# Builds and starts Ondalux: the window when a display is available, else browser mode.
# Only the program, its page and the demo model are built (no tests).
set -euo pipefail
cd "$(dirname "$0")/.."
# A development build: it trusts the development key and offers the demo colour model.
ONDALUX_DEPS_FLAGS=--with-demo bash scripts/build.sh default --target ondalux \
  -DONDALUX_DEV_KEYS=ON -DONDALUX_BUILD_TESTS=OFF
exe=build/default/ondalux
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe" "$@"
fi
echo "No display found: starting browser mode. Open the address below in a browser on this machine." >&2
exec "$exe" --serve "$@"
