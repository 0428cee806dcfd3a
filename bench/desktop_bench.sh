#!/usr/bin/env bash
# Desktop search over a 250,000-photo catalog: the catalog reads in process, then the real
# program started by a private session bus: call times through gdbus and its idle memory.
# Usage: bench/desktop_bench.sh [rows]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDALUX_BUILD_BENCH=ON \
  -DONDALUX_BUILD_TESTS=OFF -DONDALUX_BUILD_FRONTEND=OFF >/dev/null
cmake --build build/bench --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target desktop_bench ondalux >/dev/null
program=$(realpath build/bench/ondalux)

work=$(mktemp -d)
bus_pid=
trap '[ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/share/dbus-1/services"
build/bench/bench/desktop_bench "$work/config/Ondalux Desktop" "${1:-250000}"

cat >"$work/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:dir=$work</listen><auth>EXTERNAL</auth>
<servicedir>$work/share/dbus-1/services</servicedir><policy context="default">
<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
printf '[D-BUS Service]\nName=com.brightfold.Ondalux.Search\nExec="%s" --desktop-search-service\n' "$program" \
  >"$work/share/dbus-1/services/com.brightfold.Ondalux.Search.service"
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
  dbus-daemon --nofork --print-address=1 --config-file="$work/bus.conf" >"$work/address" 2>/dev/null &
bus_pid=$!
while [ ! -s "$work/address" ]; do sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/address")

call() {
  gdbus call --session --dest com.brightfold.Ondalux.Search --object-path /com/brightfold/Ondalux/Search \
    --method org.gnome.Shell.SearchProvider2.GetInitialResultSet "$1" >/dev/null
}
start=$(date +%s%N); call "['beach']"; end=$(date +%s%N)
echo "first call, starting the service: $(((end - start) / 1000000)) ms"
pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID com.brightfold.Ondalux.Search | sed 's/.*uint32 \([0-9]*\).*/\1/')
total=0
for i in $(seq 20); do
  start=$(date +%s%N); call "['beach']"; end=$(date +%s%N)
  total=$((total + end - start))
done
echo "GetInitialResultSet through gdbus (each call also starts gdbus): mean $((total / 20000000)) ms"
start=$(date +%s%N); gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetId >/dev/null; end=$(date +%s%N)
echo "  (a gdbus call to the bus itself: $(((end - start) / 1000000)) ms)"
sleep 2
grep -E 'VmRSS|RssAnon|RssFile' "/proc/$pid/status" | sed 's/^/idle service /'
