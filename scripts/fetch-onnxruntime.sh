#!/usr/bin/env bash
# Puts ONNX Runtime's CPU library into DEST (default build/default/runtime) as
# libonnxruntime.so.1.31.1. Debian ships no ONNX Runtime; the npm package onnxruntime-node
# carries the Linux x64 library. It is fetched with `npm pack` (its install scripts never run),
# checked against the known digest and cached outside the source tree.
set -euo pipefail

version=1.31.1
digest=f19a4da48c4c65e0cdccff82354482f657fa91a3455b66174195b94ca55b0e6f
member=package/bin/napi-v6/linux/x64/libonnxruntime.so.1
dest=${1:-build/default/runtime}
cache=${ONDALUX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ondalux}/onnxruntime-$version
lib=$cache/libonnxruntime.so.$version

check() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$digest" ]; }

if ! check "$lib"; then
  mkdir -p "$cache"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "onnxruntime-node@$version" >/dev/null)
  tar -xzf "$work/onnxruntime-node-$version.tgz" -C "$work" "$member"
  check "$work/$member" || { echo "onnxruntime-node $version: library digest does not match" >&2; exit 1; }
  mv "$work/$member" "$lib.tmp" && mv "$lib.tmp" "$lib"
fi

mkdir -p "$dest"
if ! check "$dest/libonnxruntime.so.$version"; then
  cp "$lib" "$dest/libonnxruntime.so.$version.tmp"
  mv "$dest/libonnxruntime.so.$version.tmp" "$dest/libonnxruntime.so.$version"
fi
