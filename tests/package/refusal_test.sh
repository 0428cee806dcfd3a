#!/usr/bin/env bash
# A development build (it trusts the committed development key) must not become a package:
# cpack stops with the reason and writes no .deb.
#   refusal_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack packaged a development build" >&2
  exit 1
fi
grep -q "development build" "$work/cpack.log" || { cat "$work/cpack.log" >&2; echo "FAIL: cpack failed without saying why" >&2; exit 1; }
if find "$work/out" -name '*.deb' 2>/dev/null | grep -q .; then echo "FAIL: a .deb was written" >&2; exit 1; fi
echo "package test passed: the development build was refused"
