#!/usr/bin/env bash
# Builds everything and runs every test: C++ unit and process tests, the web interface's unit
# tests, the browser end-to-end tests against the real program, then the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
export ONDALUX_DEPS_FLAGS=--with-tests
jobs=$(nproc)

bash scripts/build.sh default -DONDALUX_WERROR=ON -DONDALUX_DEV_KEYS=ON
ctest --preset default -j "$jobs"

# The build has installed the interface's packages (npm ci) already.
(cd frontend && npm test --silent && ONDALUX_PROGRAM="$PWD/../build/default/ondalux" npm run --silent e2e)

# The same C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/build.sh asan -DONDALUX_WERROR=ON -DONDALUX_DEV_KEYS=ON
ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j "$jobs"
