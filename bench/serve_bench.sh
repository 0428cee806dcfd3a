#!/usr/bin/env bash
# Browser mode under waiting clients: this tree's program, and with OLD (a commit) the program of
# that commit built from `git archive` in a temporary folder, measured in one run. Not a test.
#   bench/serve_bench.sh [OLD] [SECONDS_PER_LOAD]
set -euo pipefail
cd "$(dirname "$0")/.."
old=${1:-}
seconds=${2:-10}
cmake --preset default -DONDALUX_BUILD_BENCH=ON >/dev/null
cmake --build build/default --target serve_bench ondalux >/dev/null
echo "== this tree"
build/default/bench/serve_bench --seconds "$seconds"
if [ -n "$old" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  git archive "$old" | tar -x -C "$work"
  (cd "$work" && bash scripts/fetch-onnxruntime.sh build/default/runtime >/dev/null &&
    cmake --preset default -DONDALUX_BUILD_FRONTEND=OFF -DONDALUX_DEV_KEYS=ON >/dev/null &&
    cmake --build --preset default --target ondalux >/dev/null)
  echo "== $old"
  build/default/bench/serve_bench --seconds "$seconds" --program "$work/build/default/ondalux"
fi
