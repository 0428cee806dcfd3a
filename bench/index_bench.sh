#!/usr/bin/env bash
# Builds the indexing benchmark (release) and runs it; arguments go to the program. It runs once
# per processor set in BENCH_CPUS (default "0-1 0-3": a 2- and a 4-core machine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/fetch-onnxruntime.sh build/bench-index/runtime
cmake -B build/bench-index -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON -DONDALUX_DEV_KEYS=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build build/bench-index --target index_bench
for cpus in ${BENCH_CPUS:-0-1 0-3}; do
  echo "== processors $cpus"
  taskset -c "$cpus" build/bench-index/bench/index_bench "$@"
done
