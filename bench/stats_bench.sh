#!/usr/bin/env bash
# Builds the statistics and transfer benchmark (release) and runs it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -B build/bench-stats -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON -DONDALUX_DEV_KEYS=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build build/bench-stats --target stats_bench
build/bench-stats/bench/stats_bench "$@"
