#!/usr/bin/env bash
# Puts ONNX Runtime's CPU library into DEST (default build/default/runtime) as
# libonnxruntime.so.1.31.1, and its licence and third-party notices into DEST/../onnxruntime-notices.
# Debian ships no ONNX Runtime; the npm package onnxruntime-node carries the Linux x64 library
# (fetched with `npm pack`, so its install scripts never run) but no notices, which come from the
# same release's Python wheel (fetched with `pip download`, never installed). Both are checked
# against known digests and cached outside the source tree. A failure says what failed in one line
# and leaves nothing that a later run would trust.
set -euo pipefail

version=1.31.1
digest=f19a4da48c4c65e0cdccff82354482f657fa91a3455b66174195b94ca55b0e6f
member=package/bin/napi-v6/linux/x64/libonnxruntime.so.1
# The notices of the library's components and the library's own licence, as the wheel has them.
notices_digest=143764b952fdb1a7c69ce653bfba74a7744d6a8a573bfb73e235fba356c83de3
license_digest=2f07c72751aed99790b8a4869cf2311df85a860b22ded05fa22803587a48922c
dest=${1:-build/default/runtime}
notices_dest=$(dirname "$dest")/onnxruntime-notices
cache=${ONDALUX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ondalux}/onnxruntime-$version
lib=$cache/libonnxruntime.so.$version

source "$(dirname "$0")/fetch-common.sh"
die() { echo "fetch-onnxruntime: $*" >&2; exit 1; }
matches() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$cache"

if ! matches "$lib" "$digest"; then
  command -v npm >/dev/null || die "npm is missing (install Debian's npm, or run scripts/install-deps.sh)"
  (cd "$work" && npm pack --loglevel=error "onnxruntime-node@$version" >"$work/npm.log" 2>&1) ||
    die "could not fetch onnxruntime-node@$version from the npm registry: $(client_reason "$work/npm.log")"
  tar -xzf "$work/onnxruntime-node-$version.tgz" -C "$work" "$member" 2>"$work/tar.log" ||
    die "onnxruntime-node-$version.tgz has no $member: $(tail -n 1 "$work/tar.log")"
  matches "$work/$member" "$digest" || die "onnxruntime-node $version: library digest does not match"
  mv "$work/$member" "$lib.tmp" && mv "$lib.tmp" "$lib"
fi

if ! matches "$cache/ThirdPartyNotices.txt" "$notices_digest" || ! matches "$cache/LICENSE" "$license_digest"; then
  python3 -m pip --version >/dev/null 2>&1 || die "pip is missing (install Debian's python3-pip, or run scripts/install-deps.sh)"
  # Any of the release's wheels carries the same two files; this one is named exactly.
  python3 -m pip download --quiet --no-deps --only-binary=:all: --platform manylinux_2_28_x86_64 \
    --python-version 3.11 --implementation cp --abi cp311 -d "$work/wheel" "onnxruntime==$version" \
    >"$work/pip.log" 2>&1 ||
    die "could not fetch onnxruntime==$version from PyPI for its notices: $(client_reason "$work/pip.log")"
  python3 - "$work"/wheel/onnxruntime-*.whl "$work" <<'PY' || die "the onnxruntime $version wheel lacks its notices"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as wheel:
    for name in ("ThirdPartyNotices.txt", "LICENSE"):
        with open(f"{sys.argv[2]}/{name}", "wb") as out:
            out.write(wheel.read(f"onnxruntime/{name}"))
PY
  matches "$work/ThirdPartyNotices.txt" "$notices_digest" || die "onnxruntime $version: notices digest does not match"
  matches "$work/LICENSE" "$license_digest" || die "onnxruntime $version: licence digest does not match"
  for f in ThirdPartyNotices.txt LICENSE; do mv "$work/$f" "$cache/$f.tmp" && mv "$cache/$f.tmp" "$cache/$f"; done
fi

mkdir -p "$dest" "$notices_dest"
place() {
  matches "$2" "$3" && return 0
  cp "$1" "$2.tmp" && mv "$2.tmp" "$2"
}
place "$lib" "$dest/libonnxruntime.so.$version" "$digest"
place "$cache/ThirdPartyNotices.txt" "$notices_dest/ThirdPartyNotices.txt" "$notices_digest"
place "$cache/LICENSE" "$notices_dest/LICENSE" "$license_digest"
