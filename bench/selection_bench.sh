#!/usr/bin/env bash
# Builds and runs the selection benchmark: AssignMany and its Undo through the service over a
# large catalog, beside one Assign call per photo. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build build/bench --target selection_bench >/dev/null
exec build/bench/bench/selection_bench "$@"
