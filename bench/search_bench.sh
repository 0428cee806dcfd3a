#!/usr/bin/env bash
# Builds the search benchmark (release, with the FAISS and numpy references) and runs it; arguments
# go to the program. It runs once per processor set in BENCH_CPUS (default "0-1 0-3": a 2- and a
# 4-core machine, the numpy child pinned with it); BENCH_CPU=N pins a single run instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --with-bench
bash scripts/fetch-onnxruntime.sh build/bench-search/runtime
cmake -B build/bench-search -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON -DONDALUX_DEV_KEYS=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build build/bench-search --target search_bench
if [ -n "${BENCH_CPU:-}" ]; then
  exec taskset -c "$BENCH_CPU" build/bench-search/bench/search_bench "$@"
fi
for cpus in ${BENCH_CPUS:-0-1 0-3}; do
  echo "== processors $cpus"
  taskset -c "$cpus" build/bench-search/bench/search_bench "$@"
done
