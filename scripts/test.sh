#!/usr/bin/env bash
# Builds everything and runs every test: C++ unit and process tests, the web interface's unit
# tests, the browser end-to-end tests against the real program, then the sanitizer build. The
# release preset is built too: the package test packages and installs exactly that build. Each
# fuzz target replays its seed corpus and saved findings as a test in both builds; long fuzzing
# runs are `make fuzz` (docs/fuzzing.md).
set -euo pipefail
cd "$(dirname "$0")/.."
export ONDALUX_DEPS_FLAGS=--with-tests
jobs=$(nproc)
die() { echo "test: $*" >&2; exit 1; }
# The compiler cache and npm's download cache live outside the clone, so that every clone and
# every run on this machine shares them.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}
export npm_config_cache=${npm_config_cache:-$HOME/.npm}
if command -v ccache >/dev/null 2>&1; then ccache -z >/dev/null; fi

bash scripts/build.sh default -DONDALUX_WERROR=ON -DONDALUX_DEV_KEYS=ON -DONDALUX_BUILD_TESTS=ON
# C++ sources keep the tree's layout (.clang-format); installed with the test packages above.
bash scripts/check-format.sh || die "C++ sources are not formatted (see the list above)"
bash scripts/build.sh release
ctest --preset default -j "$jobs" || die "C++ tests failed (see the list above)"

# The browser tests' driver needs Node.js 20 or newer (scripts/fetch-node.sh).
node_dir=$(bash scripts/fetch-node.sh) || die "no Node.js 20 for the browser tests (see above)"
# The build has installed the interface's packages (npm ci) already.
(cd frontend && PATH="$node_dir:$PATH" npm test --silent) || die "the web interface's unit tests failed (see above)"
(cd frontend && PATH="$node_dir:$PATH" npm run --silent lint) || die "the web interface's lint or format check failed (see above)"
(cd frontend && PATH="$node_dir:$PATH" ONDALUX_PROGRAM="$PWD/../build/default/ondalux" \
  ONDALUX_PACK="$PWD/../build/default/test-packs/clip.zip" npm run --silent e2e) ||
  die "browser tests failed (see above)"

# The same C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/build.sh asan -DONDALUX_WERROR=ON -DONDALUX_DEV_KEYS=ON
ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j "$jobs" || die "C++ tests under the sanitizers failed (see the list above)"

# How much the compiler cache saved in this run.
if command -v ccache >/dev/null 2>&1; then ccache -s | grep -E '^ *(Hits|Misses|Cacheable)' || true; fi
