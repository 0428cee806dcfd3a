#!/usr/bin/env bash
# Installs the Debian packages that building and running Ondalux need, and with
#   --with-demo     what generating the development model packs needs (the demo model),
#   --with-tests    everything the tests need (the demo packs included),
#   --with-package  what making the Debian package needs,
#   --with-bench    what the benchmarks compare against.
# Idempotent: does nothing when every package is already present.
set -euo pipefail

build=(
  build-essential cmake ninja-build pkg-config ccache git ca-certificates
  libsqlite3-dev libsqlitecpp-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libspng-dev libgif-dev libtiff-dev libwebp-dev libheif-dev libexif-dev
  libssl-dev libcurl4-openssl-dev libzip-dev
  nlohmann-json3-dev libyaml-cpp-dev libpcre2-dev libutf8proc-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libcpp-httplib-dev
  # ONNX Runtime's notices come from its Python wheel (scripts/fetch-onnxruntime.sh).
  python3 python3-pip
)
runtime=(tesseract-ocr tesseract-ocr-eng xdg-utils xdg-user-dirs)
demo=(python3-onnx python3-numpy python3-cryptography python3-sentencepiece)
testing=(
  libgtest-dev libgmock-dev libbenchmark-dev libvips-tools
  chromium xvfb xauth xdotool webkit2gtk-driver dbus-daemon dbus-x11 openssl clang libglib2.0-bin
  python3-gi gir1.2-gtk-3.0 clang-format
  desktop-file-utils appstream lintian curl
)
# CPack's DEB generator reads the programs' types with `file`.
package=(file)
# Only the benchmarks compare against FAISS.
bench=(libbenchmark-dev libfaiss-dev libopenblas-dev python3-numpy libopenblas0-pthread)

want=("${build[@]}" "${runtime[@]}")
# Node.js may come from elsewhere with npm bundled; take Debian's only when there is none.
command -v npm >/dev/null 2>&1 || want+=(nodejs npm)
for flag in "$@"; do
  case $flag in
    --with-demo) want+=("${demo[@]}") ;;
    --with-tests) want+=("${demo[@]}" "${testing[@]}" "${package[@]}") ;;
    --with-package) want+=("${package[@]}") ;;
    --with-bench) want+=("${bench[@]}") ;;
    *) echo "install-deps: unknown option $flag" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: these packages are missing and there is no sudo to install them as root: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "installing: ${missing[*]}" >&2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
$sudo apt-get update -qq >"$log" 2>&1 ||
  { cat "$log" >&2; echo "install-deps: apt-get update failed: the Debian archive could not be read (network or /etc/apt/sources.list)" >&2; exit 1; }
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1 ||
  { cat "$log" >&2; echo "install-deps: apt-get could not install: ${missing[*]} (see apt's messages above)" >&2; exit 1; }
