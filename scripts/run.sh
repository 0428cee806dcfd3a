#!/usr/bin/env bash
# Builds and starts Ondalux: the window when a display is available, else browser mode.
set -euo pipefail
cd "$(dirname "$0")/.."
# A development build: it trusts the development key and offers the demo colour model.
bash scripts/build.sh default -DONDALUX_DEV_KEYS=ON
exe=build/default/ondalux
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe" "$@"
fi
echo "No display found: starting browser mode. Open the address below in a browser on this machine." >&2
exec "$exe" --serve "$@"
