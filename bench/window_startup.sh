#!/usr/bin/env bash
# Window start-up and idle cost, measured on a private X server.
#   first paint: process start until the window's pixels show the page (target < 1 s);
#     once with the small test page (a known colour at a known point), once with the real
#     interface (the window region stops being one flat colour);
#   idle CPU: the real interface polling Jobs every second, CPU time of the program and its
#     WebKit processes over a quiet stretch, as a share of one core (target < 1 %).
# Usage: bench/window_startup.sh [build-dir]   (default build/default; build it first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
host=$build/tests/ondalux_window_host
app=$build/ondalux
for f in "$host" "$app"; do [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }; done
command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }

exec /usr/bin/python3 - "$host" "$app" <<'PY'
import os, signal, statistics, subprocess, sys, tempfile, time
import gi
gi.require_version("Gdk", "3.0")

host, app = sys.argv[1], sys.argv[2]
r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                        pass_fds=(w,), stderr=subprocess.DEVNULL)
os.close(w)
display = ":" + os.read(r, 16).decode().strip()
os.close(r)
os.environ.update(DISPLAY=display, DBUS_SESSION_BUS_ADDRESS="disabled:", GSETTINGS_BACKEND="memory",
                  WEBKIT_DISABLE_COMPOSITING_MODE="1", XAUTHORITY="/dev/null")
from gi.repository import Gdk  # after DISPLAY is set
root = Gdk.get_default_root_window()

def pixels(x, y, w, h):
    pb = Gdk.pixbuf_get_from_window(root, x, y, w, h)
    return pb.get_pixels() if pb else b""

def quick_add_red():
    p = pixels(140, 140, 1, 1)
    return len(p) >= 3 and abs(p[0] - 0xe6) < 8 and abs(p[1] - 0x39) < 8 and abs(p[2] - 0x46) < 8

def not_flat():
    p = pixels(0, 0, 1180, 780)
    if not p:
        return False
    px = {p[i:i + 3] for i in range(0, len(p), 3 * 997)}
    return len(px) > 2

def session_cpu(sid):
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:  # session id
            total += int(fields[11]) + int(fields[12])  # utime + stime
    return total / os.sysconf("SC_CLK_TCK")

def start(program):
    data = tempfile.mkdtemp(prefix="ondalux-bench-")
    env = dict(os.environ, ONDALUX_DATA_DIR=data)
    t0 = time.monotonic()
    p = subprocess.Popen([program], env=env, start_new_session=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p, t0

def stop(p):
    os.killpg(p.pid, signal.SIGTERM)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
    while not_flat() or quick_add_red():  # wait for the window to vanish before the next run
        time.sleep(0.01)

def first_paint(program, painted, runs=5):
    times = []
    for _ in range(runs):
        p, t0 = start(program)
        while not painted():
            if time.monotonic() - t0 > 30:
                raise SystemExit(f"{program}: nothing painted within 30 s")
            time.sleep(0.005)
        times.append(time.monotonic() - t0)
        stop(p)
    return times

try:
    test_page = first_paint(host, quick_add_red)
    interface = first_paint(app, not_flat)
    print(f"first paint, test page     : median {statistics.median(test_page) * 1000:.0f} ms "
          f"(runs: {', '.join(f'{t * 1000:.0f}' for t in test_page)})")
    print(f"first paint, real interface: median {statistics.median(interface) * 1000:.0f} ms "
          f"(runs: {', '.join(f'{t * 1000:.0f}' for t in interface)})")

    p, _ = start(app)
    while not not_flat():
        time.sleep(0.01)
    time.sleep(5)  # let start-up work finish; the page now polls every second
    c0, t0 = session_cpu(p.pid), time.monotonic()
    time.sleep(30)
    c1, t1 = session_cpu(p.pid), time.monotonic()
    stop(p)
    print(f"idle CPU while polling     : {(c1 - c0) / (t1 - t0) * 100:.2f} % of one core over {t1 - t0:.0f} s")
finally:
    xvfb.terminate()
    xvfb.wait()
PY
