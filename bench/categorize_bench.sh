#!/usr/bin/env bash
# Builds the categorisation benchmark (release) and runs it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/fetch-onnxruntime.sh build/bench-categorize/runtime
cmake -B build/bench-categorize -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON -DONDALUX_DEV_KEYS=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build build/bench-categorize --target categorize_bench
build/bench-categorize/bench/categorize_bench "$@"
