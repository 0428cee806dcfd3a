#!/usr/bin/env bash
# Makes the Debian package of a finished release build tree, checks it the way Debian's tools do,
# installs it into a throw-away root, runs the installed programs once, and removes it again.
#   package_test.sh RELEASE_BUILD_DIR TEST_PACK TEST_PACK_SIGNING_KEY
set -euo pipefail
build=$1
pack=$2
pack_key=$3
work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

[ -f "$build/CPackConfig.cmake" ] || fail "no release build in $build (build it first: bash scripts/build.sh release)"
grep -q '^ONDALUX_DEV_KEYS:BOOL=ON' "$build/CMakeCache.txt" && fail "$build is a development build"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/ondalux_*_amd64.deb)

# The package as Debian's tools see it.
lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
# The release is built with the hardening flags: no hardening tag at any level.
if grep -E '^[EWIPX]: .*hardening-' "$work/lintian.log" >&2; then fail "lintian reports missing hardening"; fi
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libwebkit2gtk-4.1-0 libsqlite3-0 libheif1 libtiff6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# Every dependency resolves against this machine's archive.
apt-get -s -q install "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "dependencies do not resolve"; }

# A throw-away root with an empty package database.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }

app=$root/usr/lib/ondalux
for f in ondalux ondaluxctl ondalux-pack; do
  [ -x "$app/$f" ] || fail "$f not installed in /usr/lib/ondalux"
  [ "$(readlink "$root/usr/bin/$f")" = "../lib/ondalux/$f" ] || fail "/usr/bin/$f is not a link to it"
  [ -s "$root/usr/share/man/man1/$f.1.gz" ] || fail "no man page for $f"
done
[ -f "$app/THIRD_PARTY_NOTICES.txt" ] || fail "no notices beside the program"
# ONNX Runtime's library carries these inside it; their licences travel with it.
for component in protocolbuffers/protobuf abseil-cpp google/re2 google/flatbuffers Eigen pytorch/cpuinfo "Mbed TLS" \
  "Debian package libcurl4-openssl-dev" "Detector network (yunet" "Detector network (nanodet"; do
  grep -qF "$component" "$app/THIRD_PARTY_NOTICES.txt" || fail "the notices lack $component"
done
grep -qi "abseil" "$root/usr/share/doc/ondalux/copyright" || fail "the copyright file does not list ONNX Runtime's components"

# One version and one date everywhere: the package, --version, the changelog, the man pages and
# the AppStream release.
version=$(dpkg-deb -f "$deb" Version)
printed=$("$root/usr/bin/ondalux" --version) || fail "ondalux --version failed"
date=$(sed -n 's/.*<release version="'"$version"'" date="\([0-9-]*\)".*/\1/p' "$root/usr/share/metainfo/com.brightfold.Ondalux.metainfo.xml")
[ -n "$date" ] || fail "the AppStream release is not $version"
[ "$printed" = "Ondalux $version ($date)" ] || fail "ondalux --version printed '$printed', not 'Ondalux $version ($date)'"
changelog=$(zcat "$root/usr/share/doc/ondalux/changelog.gz")
head -n 1 <<<"$changelog" | grep -qF "ondalux ($version)" || fail "the changelog is not for $version"
[ "$(date -u -d "$(sed -n 's/^ -- .*>  //p' <<<"$changelog" | head -n 1)" +%F)" = "$date" ] || fail "the changelog's date is not $date"
for f in ondalux ondaluxctl ondalux-pack; do
  zcat "$root/usr/share/man/man1/$f.1.gz" | head -n 1 | grep -qF "\"$(date -u -d "$date" '+%B %Y')\" \"Ondalux $version\"" ||
    fail "the man page of $f does not carry $version and $date"
done
[ -f "$root/usr/share/doc/ondalux/copyright" ] || fail "no copyright file"
ls "$app"/runtime/libonnxruntime.so.* >/dev/null || fail "no ONNX Runtime in runtime/"
desktop-file-validate "$root/usr/share/applications/com.brightfold.Ondalux.desktop" || fail "desktop entry"
grep -qx 'MimeType=x-scheme-handler/ondalux;' "$root/usr/share/applications/com.brightfold.Ondalux.desktop" ||
  fail "desktop entry does not handle photo addresses"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.brightfold.Ondalux.metainfo.xml" >"$work/as.log" 2>&1 ||
  { cat "$work/as.log" >&2; fail "AppStream metainfo"; }
for size in 16 24 32 48 64 128 256 512; do
  icon=$root/usr/share/icons/hicolor/${size}x$size/apps/com.brightfold.Ondalux.png
  file "$icon" | grep -q "$size x $size, 8-bit/color RGBA" || fail "icon $size"
done

# The installed pack tool finds ONNX Runtime beside itself through the /usr/bin link.
# The test pack is signed with the development key, which a release does not trust by itself.
key=$(openssl pkey -in "$pack_key" -pubout -outform DER | tail -c 32 | base64 -w0)
"$root/usr/bin/ondalux-pack" --key "$key" verify "$pack" >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "ondalux-pack verify"; }

# The installed program starts on a fresh data directory and answers its start address.
data=$work/data
mkdir "$data"
ONDALUX_DATA_DIR=$data "$root/usr/bin/ondalux" --serve >"$work/serve.log" 2>&1 &
server=$!
for _ in $(seq 1 100); do
  address=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9A-Za-z_-]*' "$work/serve.log" || true)
  [ -n "$address" ] && break
  kill -0 "$server" 2>/dev/null || { cat "$work/serve.log" >&2; fail "ondalux --serve ended"; }
  sleep 0.1
done
[ -n "$address" ] || fail "no start address printed"
status=$(curl -s -o "$work/page.html" -w '%{http_code}' -L -c "$work/cookies" "$address")
[ "$status" = 200 ] || fail "start address answered $status"
grep -qi '<html' "$work/page.html" || fail "start address did not give the page"
ONDALUX_DATA_DIR=$data "$root/usr/bin/ondaluxctl" stats --json >/dev/null || fail "ondaluxctl stats"
kill "$server"
wait "$server" || true
server=""

# Removing the package leaves the user's data as it was.
before=$(cd "$data" && find . -type f -exec sha256sum {} + | sort)
dpkg --root="$root" --force-not-root --force-script-chrootless --purge ondalux >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
[ ! -e "$app" ] || fail "/usr/lib/ondalux left behind"
after=$(cd "$data" && find . -type f -exec sha256sum {} + | sort)
[ -n "$before" ] && [ "$before" = "$after" ] || fail "the data directory changed on removal"
echo "package test passed: $(basename "$deb")"
