#!/usr/bin/env bash
# Builds and runs the catalog and import benchmarks against build/default.
# Usage: bench/catalog_bench.sh [import|rescan|browse|all] [scale]
#   scale 1 is the full size (2,000 photos of 12 MP, 20,000 for rescan, 250,000 rows);
#   smaller values shrink the generated trees for a quick look.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ONDALUX_BUILD:-$PWD/build/default}
out=$build/bench/catalog
cmake -S bench/catalog_bench -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD="$build" >/dev/null
cmake --build "$out" >/dev/null
exec "$out/catalog_bench" "${1:-all}" "${2:-1}"
