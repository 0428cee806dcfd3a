#!/usr/bin/env bash
# Builds the vision benchmarks (release, with the FAISS reference) and runs them on one core.
# Prints Google Benchmark's table, then the time ratios against FAISS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --with-bench
cmake -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build build/bench --target vision_bench

# The shared CLIP tables sit beside the source tree, or beside one of its parent folders.
clip=${ONDALUX_CLIP_DIR:-}
if [ -z "$clip" ]; then
  dir=$(pwd)
  while [ "$dir" != / ]; do
    if [ -d "$(dirname "$dir")/shared/tokenizers/clip" ]; then clip="$(dirname "$dir")/shared/tokenizers/clip"; break; fi
    dir=$(dirname "$dir")
  done
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 tools/sentencepiece_fixture.py "$tmp" >/dev/null

ONDALUX_CLIP_DIR="$clip" ONDALUX_SIGLIP_MODEL="$tmp/tokenizer.model" \
  taskset -c "${BENCH_CPU:-0}" build/bench/bench/vision_bench --benchmark_repetitions=3 --benchmark_min_time=2 \
  --benchmark_report_aggregates_only=true --benchmark_out="$tmp/out.json" --benchmark_out_format=json "$@"

/usr/bin/python3 - "$tmp/out.json" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
def t(name):
    return runs[name]["real_time"] if name in runs else None
for ours, ref in (("BM_RankFromBlobs", "BM_FaissFromBlobs"), ("BM_RankPrepared", "BM_FaissSearch")):
    if t(ours) and t(ref):
        print(f"{ours} / {ref}: {t(ours) / t(ref):.2f}x ({t(ours):.1f} ms vs {t(ref):.1f} ms)")
for name in ("BM_CLIPTokenize", "BM_SigLIPTokenize"):
    if name in runs:
        print(f"{name}: {runs[name]['items_per_second']:,.0f} captions/s")
PY
