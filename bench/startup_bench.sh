#!/usr/bin/env bash
# Builds the start-up benchmark (release) and runs it, on 2 and on 4 cores; arguments go to the
# program. BENCH_DIR chooses the build folder (default build/bench-startup).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BENCH_DIR:-build/bench-startup}
bash scripts/install-deps.sh --with-bench
bash scripts/fetch-onnxruntime.sh "$dir/runtime"
cmake -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON -DONDALUX_DEV_KEYS=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build "$dir" --target startup_bench
for cores in 0-1 0-3; do
  echo "== cores $cores"
  taskset -c "$cores" "$dir/bench/startup_bench" "$@"
done
