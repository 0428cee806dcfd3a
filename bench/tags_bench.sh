#!/usr/bin/env bash
# Builds the tagging benchmark (release) and runs it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/fetch-onnxruntime.sh build/bench-tags/runtime
cmake -B build/bench-tags -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON -DONDALUX_DEV_KEYS=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build build/bench-tags --target tags_bench
build/bench-tags/bench/tags_bench "$@"
