#!/usr/bin/env bash
# Builds and runs the catalog and import benchmarks.
# Usage: bench/catalog_bench.sh [import|rescan|browse|all] [scale]
#   scale 1 is the full size (2,000 photos of 12 MP, 20,000 for rescan, 250,000 rows);
#   smaller values shrink the generated trees for a quick look.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build build/bench --target catalog_bench >/dev/null
exec build/bench/bench/catalog_bench "${1:-all}" "${2:-1}"
