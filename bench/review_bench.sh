#!/usr/bin/env bash
# Builds the review benchmark (release, with the FAISS reference) and runs it; arguments go to
# the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --with-bench
bash scripts/fetch-onnxruntime.sh build/bench-review/runtime
cmake -B build/bench-review -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON -DONDALUX_DEV_KEYS=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build build/bench-review --target review_bench
build/bench-review/bench/review_bench "$@"
