#!/usr/bin/env bash
# Long fuzzing runs (`make fuzz`): builds every fuzz target with clang and libFuzzer in build/fuzz,
# then runs each one for FUZZ_SECONDS, FUZZ_JOBS targets at a time, each in one process.
#   scripts/fuzz.sh [TARGET...]        all targets when none is named
#   FUZZ_SECONDS  time per target (default 600)
#   FUZZ_JOBS     targets run at once (default 2)
#   FUZZ_FLAGS    further libFuzzer flags, e.g. "-fork=2"
#   ONDALUX_FUZZ_DIR  where corpora and findings are kept across runs (default ~/.cache/ondalux-fuzz)
# Exits non-zero when a target found something; its input is in DIR/TARGET/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
bash scripts/install-deps.sh --with-tests
bash scripts/fetch-onnxruntime.sh build/fuzz/runtime
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DONDALUX_FUZZ=ON -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF \
  -DONDALUX_DEV_KEYS=ON >/dev/null
cmake --build build/fuzz --target fuzz/all

seconds=${FUZZ_SECONDS:-600}
jobs=${FUZZ_JOBS:-2}
dir=${ONDALUX_FUZZ_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ondalux-fuzz}
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in build/fuzz/fuzz/fuzz_*; do
    name=$(basename "$f")
    [ "$name" = fuzz_seeds ] || targets+=("$name")
  done
fi

# Runs one target: new inputs go to its kept corpus, which starts from the seeds and the saved
# findings of the source tree. Prints the closing figures.
run() {
  local target=$1 out=$dir/$1
  mkdir -p "$out/corpus" "$out/findings"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
    -artifact_prefix="$out/findings/")
  [ -f "fuzz/dict/$target.dict" ] && args+=(-dict="fuzz/dict/$target.dict")
  local corpora=("$out/corpus" "build/fuzz/fuzz-seeds/$target")
  [ -d "fuzz/regressions/$target" ] && corpora+=("fuzz/regressions/$target")
  local status=0
  # shellcheck disable=SC2086
  "build/fuzz/fuzz/$target" "${args[@]}" ${FUZZ_FLAGS:-} "${corpora[@]}" >"$out/log" 2>&1 || status=$?
  echo "$target: $(grep -E '^#[0-9]+' "$out/log" | tail -n 1)"
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$out/log" | sed 's/^/  /' || true
  if [ "$status" -ne 0 ]; then
    echo "  FOUND a failure (exit $status): see $out/log and $out/findings" >&2
    return 1
  fi
}

for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$dir/$target/failed"
  (run "$target" || touch "$dir/$target/failed") &
done
wait
failed=0
for target in "${targets[@]}"; do [ ! -e "$dir/$target/failed" ] || failed=1; done
exit "$failed"
