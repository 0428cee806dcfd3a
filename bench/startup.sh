#!/usr/bin/env bash
# Time from starting `ondalux --serve` on a fresh data directory to its first answered call,
# over several runs, beside a plain loopback HTTP server (python3 -m http.server) measured the
# same way as a reference. Reports milliseconds; the target for Ondalux is under 1000 ms.
#   bench/startup.sh [RUNS]   (build first: bash scripts/build.sh default)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
exe=build/default/ondalux
[ -x "$exe" ] || { echo "build first: $exe is missing" >&2; exit 1; }

ms() { echo $(( $(date +%s%N) / 1000000 )); }

ondalux_once() {
  local data out start pid line url token port t
  data=$(mktemp -d)
  out=$(mktemp)
  start=$(ms)
  ONDALUX_DATA_DIR=$data "$exe" --serve >"$out" &
  pid=$!
  until line=$(head -n1 "$out") && [ -n "$line" ]; do sleep 0.002; done
  url=${line##* at }
  token=${url##*=}
  port=${url#http://127.0.0.1:}
  port=${port%%/*}
  curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'X-Ondalux-Call: 1' -d '[]' \
    "http://127.0.0.1:$port/rpc/Library/Jobs"
  t=$(( $(ms) - start ))
  kill -TERM "$pid"
  wait "$pid" || true
  rm -rf "$data" "$out"
  echo "$t"
}

reference_once() {
  local dir port start pid t
  dir=$(mktemp -d)
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  start=$(ms)
  /usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$dir" "$port" >/dev/null 2>&1 &
  pid=$!
  until curl -sf -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.002; done
  t=$(( $(ms) - start ))
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
  echo "$t"
}

summary() { sort -n | awk '{ a[NR] = $1 } END { printf "median %d ms, min %d ms, max %d ms", a[int((NR + 1) / 2)], a[1], a[NR] }'; }

o=$(for _ in $(seq "$runs"); do ondalux_once; done | summary)
r=$(for _ in $(seq "$runs"); do reference_once; done | summary)
echo "ondalux --serve, start to first answered call ($runs runs): $o"
echo "python3 -m http.server, start to first answer ($runs runs): $r"
