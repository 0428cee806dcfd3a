#!/usr/bin/env bash
# Configures and builds one preset (default, asan or release) after installing what is missing.
#   build.sh PRESET [--target NAME]... [-DVAR=VALUE]...
# Without --target every target of the preset is built. $ONDALUX_DEPS_FLAGS adds package groups of
# scripts/install-deps.sh (for example --with-tests); the release preset adds --with-package.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
targets=()
configure=()
while [ $# -gt 0 ]; do
  case $1 in
    --target) targets+=(--target "$2"); shift 2 ;;
    *) configure+=("$1"); shift ;;
  esac
done

die() { echo "build: $*" >&2; exit 1; }

# Clones in other folders share the compiler cache: paths are hashed relative to the tree.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
deps=(${ONDALUX_DEPS_FLAGS:-})
[ "$preset" = release ] && deps+=(--with-package)
bash scripts/install-deps.sh "${deps[@]}" || die "installing the Debian packages failed (see above)"
bash scripts/fetch-onnxruntime.sh "build/$preset/runtime" || die "ONNX Runtime could not be put in place (see above)"
cmake --preset "$preset" "${configure[@]}" >/dev/null || die "configuring the $preset build failed (see CMake's message above)"
cmake --build --preset "$preset" "${targets[@]}" || die "building the $preset preset failed (see the first error above)"
