#!/usr/bin/env bash
# Builds everything and runs every test: C++ unit and process tests, the web interface's unit
# tests, the browser end-to-end tests against the real program, then the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
export ONDALUX_DEPS_FLAGS=--with-tests
jobs=$(nproc)

bash scripts/build.sh default -DONDALUX_WERROR=ON -DONDALUX_DEV_KEYS=ON
ctest --preset default -j "$jobs"

# The build has installed the interface's packages (npm ci) already.
(cd frontend && npm test --silent && ONDALUX_PROGRAM="$PWD/../build/default/ondalux" \
  ONDALUX_PACK="$PWD/../build/default/test-packs/clip.zip" npm run --silent e2e)

# The same C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/build.sh asan -DONDALUX_WERROR=ON -DONDALUX_DEV_KEYS=ON
ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j "$jobs"

# A short fuzzing run of every parser of outside input, when clang is here.
if command -v clang++ >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DONDALUX_FUZZ=ON -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
  cmake --build build/fuzz --target fuzz/all
  build/fuzz/fuzz/fuzz_seeds build/fuzz/corpus/fuzz_metadata build/fuzz/corpus/fuzz_decode
  for fuzzer in build/fuzz/fuzz/fuzz_*; do
    target=$(basename "$fuzzer")
    [ "$target" = fuzz_seeds ] && continue
    mkdir -p "build/fuzz/corpus/$target"
    echo "fuzzing $target"
    "$fuzzer" -max_total_time=15 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      "build/fuzz/corpus/$target" 2>&1 | tail -n 2
    test "${PIPESTATUS[0]}" -eq 0
  done
fi
