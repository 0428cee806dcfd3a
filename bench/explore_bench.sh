#!/usr/bin/env bash
# Builds the explore benchmark (release) and runs it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -B build/bench-explore -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build build/bench-explore --target explore_bench
build/bench-explore/bench/explore_bench "$@"
