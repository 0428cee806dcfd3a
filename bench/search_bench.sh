#!/usr/bin/env bash
# Builds the search benchmark (release, with the FAISS reference) and runs it; arguments go to the
# program. BENCH_CPU pins it to one core (as the FAISS side runs one query on one thread).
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
exec build/bench-search/bench/search_bench "$@"
