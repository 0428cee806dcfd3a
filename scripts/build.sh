#!/usr/bin/env bash
# Configures and builds one preset (default, asan or release) after installing what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
# Clones in other folders share the compiler cache: paths are hashed relative to the tree.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
shift || true
bash scripts/install-deps.sh ${ONDALUX_DEPS_FLAGS:-}
bash scripts/fetch-onnxruntime.sh "build/$preset/runtime"
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset"
