#!/usr/bin/env bash
# Builds the duplicate benchmark (release, with FAISS and OpenBLAS) and runs it on four cores:
# the scan, the references and the exactness check print in one run, for two sets of vectors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --with-bench
cmake -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build build/bench --target duplicates_bench
# Random directions, then directions that share a common one as a real model's embeddings do.
for shared in 0 0.6; do
  taskset -c "${BENCH_CPUS:-0-3}" build/bench/bench/duplicates_bench 4 20000 768 0.18 3 "$shared"
done
