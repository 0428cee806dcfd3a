#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Ondalux need.
# Idempotent: does nothing when every package is already present.
set -euo pipefail

build=(
  build-essential cmake ninja-build pkg-config ccache git ca-certificates
  libsqlite3-dev libsqlitecpp-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libspng-dev libgif-dev libtiff-dev libwebp-dev libheif-dev libexif-dev
  libssl-dev libcurl4-openssl-dev libzip-dev
  nlohmann-json3-dev libyaml-cpp-dev libpcre2-dev libutf8proc-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libcpp-httplib-dev
)
runtime=(tesseract-ocr tesseract-ocr-eng xdg-utils xdg-user-dirs)
testing=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-onnx python3-sentencepiece python3-numpy python3-cryptography libvips-tools
  chromium xvfb xauth xdotool webkit2gtk-driver dbus-daemon dbus-x11 openssl clang libglib2.0-bin
  python3-gi gir1.2-gtk-3.0 clang-format
  desktop-file-utils appstream lintian curl file
)

# Only the benchmarks compare against FAISS.
bench=(libfaiss-dev libopenblas-dev)

want=("${build[@]}" "${runtime[@]}")
# Node.js may come from elsewhere with npm bundled; take Debian's only when there is none.
command -v npm >/dev/null 2>&1 || want+=(nodejs npm)
if [ "${1:-}" = "--with-tests" ]; then want+=("${testing[@]}"); fi
if [ "${1:-}" = "--with-bench" ]; then want+=(libbenchmark-dev "${bench[@]}"); fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
