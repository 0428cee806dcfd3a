#!/usr/bin/env bash
# Takes the AppStream screenshots from the real interface of a development build (it has the demo
# model) into build/screenshots/, for publishing where ONDALUX_SCREENSHOT_URL points.
set -euo pipefail
cd "$(dirname "$0")/.."
ONDALUX_DEPS_FLAGS=--with-tests bash scripts/build.sh default -DONDALUX_DEV_KEYS=ON
out=$PWD/build/screenshots
(cd frontend && ONDALUX_PROGRAM="$PWD/../build/default/ondalux" node scripts/screenshots.mjs "$out")
