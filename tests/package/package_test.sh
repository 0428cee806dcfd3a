#!/usr/bin/env bash
# Makes the Debian package of a finished build tree, checks it the way Debian's tools do,
# installs it into a throw-away root, runs the installed programs once, and removes it again.
#   package_test.sh BUILD_DIR TEST_PACK
set -euo pipefail
build=$1
pack=$2
work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/ondalux_*_amd64.deb)

# The package as Debian's tools see it.
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"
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
"$root/usr/bin/ondalux-pack" verify "$pack" >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "ondalux-pack verify"; }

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
