#!/usr/bin/env bash
# Builds everything and runs every test: C++ unit and process tests, then the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
export ONDALUX_DEPS_FLAGS=--with-tests
jobs=$(nproc)

bash scripts/build.sh default -DONDALUX_WERROR=ON -DONDALUX_DEV_KEYS=ON
ctest --preset default -j "$jobs"

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/build.sh asan -DONDALUX_WERROR=ON -DONDALUX_DEV_KEYS=ON
ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j "$jobs"
