#!/usr/bin/env bash
# Tries the README's two set-up commands the way a new user meets them: in a clean Debian 12 root
# (debootstrap --variant=minbase bookworm, with only make, git and ca-certificates added), on a
# clone of this checkout's HEAD. Checks that
#   - `make run` without a display prints the browser-mode address and the page loads from it,
#     and a second `make run` does the same;
#   - `make run` with a display (an Xvfb on this machine) opens the window;
#   - `make check` passes (with the shared test data beside the clone, as CI has it), twice.
# The root is cached as a tarball outside the tree; every run unpacks a fresh copy and removes it.
# Needs root (debootstrap, chroot, mounts) and takes a while: everything is built from scratch.
#   scripts/fresh-root-check.sh [--skip-check] [--keep]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
skip_check=false
keep=false
for a in "$@"; do
  case $a in
    --skip-check) skip_check=true ;;
    --keep) keep=true ;;
    *) echo "usage: fresh-root-check.sh [--skip-check] [--keep]" >&2; exit 2 ;;
  esac
done
die() { echo "fresh-root-check: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (debootstrap, chroot and mounts need it)"
for tool in unshare chroot curl; do command -v $tool >/dev/null || die "$tool is missing"; done

cache=${ONDALUX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ondalux}/fresh-root
base=$cache/bookworm-minbase.tar
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
if [ ! -f "$base" ]; then
  command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null || die "cannot install debootstrap"
  mkdir -p "$cache"
  tmp=$(mktemp -d "$cache/.new-XXXXXX")
  debootstrap --variant=minbase --include=make,git,ca-certificates bookworm "$tmp/root" "$mirror" >"$tmp/log" 2>&1 ||
    { tail -n 20 "$tmp/log" >&2; rm -rf "$tmp"; die "debootstrap failed"; }
  tar -C "$tmp/root" -cf "$tmp/root.tar" . && mv "$tmp/root.tar" "$base"
  rm -rf "$tmp"
fi

work=$(mktemp -d /var/tmp/ondalux-fresh-XXXXXX)
root=$work/root
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  # Mounts live in the private namespace of each step and are gone with it; never remove a tree
  # that still has one.
  if findmnt -rn -o TARGET | grep -qF "$root"; then
    echo "fresh-root-check: $root still has mounts; left in place" >&2
  elif ! $keep; then
    rm -rf "$work"
  fi
}
trap cleanup EXIT
mkdir "$root"
tar -C "$root" -xf "$base"

# What an installed Debian 12 has beyond debootstrap: its updates and security archives, a name
# server, and (on machines that reach the registries through an intercepting cache) that cache's
# certificate authorities.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null
fi
git clone -q "$top" "$root/root/ondalux"

# Ends the programs started inside the root, and only those: other copies of the program may run
# on this machine.
stop_in_root() {
  local p
  for p in $(pgrep -f "$1" || true); do
    [ "$(readlink "/proc/$p/root" 2>/dev/null)" = "$root" ] && kill "$p" 2>/dev/null
  done
  return 0
}

# Runs a command in the root as a new user's shell would, in its own mount namespace.
passed=()
in_root() {
  local env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb)
  local v
  for v in $(compgen -e | grep -E '^(HF_HUB_|PIP_DEFAULT_TIMEOUT)'); do env+=("$v=${!v}"); done
  [ -n "${DISPLAY_FOR_ROOT:-}" ] && env+=("DISPLAY=$DISPLAY_FOR_ROOT")
  local x11=""
  [ -n "${DISPLAY_FOR_ROOT:-}" ] && x11=yes
  unshare --mount --propagation private bash -c '
    root=$1; x11=$2; shift 2
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    # Only the window step shares the X server of this machine; the tests start their own.
    if [ -n "$x11" ]; then mkdir -p "$root/tmp/.X11-unix" && mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"; fi
    exec chroot "$root" env -i "$@"' _ "$root" "$x11" "${env[@]}" bash -c "$1"
}

# `make run` without a display: the address it prints must serve the page.
run_headless() {
  local label=$1 log=$work/$1.log
  in_root 'cd /root/ondalux && make run' >"$log" 2>&1 &
  local pid=$! address=""
  for _ in $(seq 1 3600); do
    address=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9A-Za-z_-]*' "$log" | head -n 1 || true)
    [ -n "$address" ] && break
    kill -0 $pid 2>/dev/null || { tail -n 30 "$log" >&2; keep=true; die "$label: make run ended without an address (log: $log, kept)"; }
    sleep 1
  done
  [ -n "$address" ] || die "$label: no address after an hour"
  local status
  status=$(curl -s -o "$work/page.html" -w '%{http_code}' -L -c "$work/cookies" "$address")
  [ "$status" = 200 ] && grep -qi '<div id="root"' "$work/page.html" || die "$label: the address answered $status without the page"
  status=$(curl -s -o /dev/null -w '%{http_code}' -b "$work/cookies" "${address%%/?token=*}/appicon.png")
  [ "$status" = 200 ] || die "$label: the page's files answered $status"
  stop_in_root 'build/default/ondalux --serve'
  wait $pid 2>/dev/null || true
  echo "fresh-root-check: $label: the page loads from $address" >&2
  passed+=("$label")
}

run_headless "make run"
run_headless "make run again"

# `make run` with a display opens the window (Xvfb and xdotool of this machine).
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  Xvfb :97 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  sleep 1
  DISPLAY_FOR_ROOT=:97 in_root 'cd /root/ondalux && make run' >"$work/window.log" 2>&1 &
  pid=$!
  found=false
  for _ in $(seq 1 600); do
    if DISPLAY=:97 xdotool search --name '^Ondalux$' >/dev/null 2>&1; then found=true; break; fi
    kill -0 $pid 2>/dev/null || break
    sleep 1
  done
  stop_in_root 'build/default/ondalux'
  wait $pid 2>/dev/null || true
  $found || { tail -n 30 "$work/window.log" >&2; die "make run with a display opened no window"; }
  echo "fresh-root-check: make run with a display: the window opened" >&2
  passed+=("make run with a display")
else
  echo "fresh-root-check: no Xvfb/xdotool here; the window was not tried" >&2
fi

if ! $skip_check; then
  # The tests read the shared test data beside the clone, as CI lays it out.
  shared=$(cd "$top/.." && pwd)/shared
  [ -d "$shared" ] || die "no shared test data at $shared for make check"
  cp -r "$shared" "$root/root/shared"
  for label in "make check" "make check again"; do
    log=$work/${label// /-}.log
    in_root 'cd /root/ondalux && make check' >"$log" 2>&1 ||
      { tail -n 40 "$log" >&2; keep=true; die "$label failed (log: $log, kept)"; }
    echo "fresh-root-check: $label: passed" >&2
    passed+=("$label")
  done
fi
printf -v summary '%s; ' "${passed[@]}"
echo "fresh-root-check: passed: ${summary%; }"
