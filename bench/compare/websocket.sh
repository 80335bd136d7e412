#!/usr/bin/env bash
# The WebSocket client beside python3's websockets client, against one python3 websockets echo server
# (tests/net/ws_client/echo_server.py) in this one run: echo round trips of a short text per second and
# round trips of a 1 MiB text per second. Ours is ziruzed running bench/websocket/echo.qarvi (WSCLIENT,
# SendText, ReceiveText); its rates come from wall times of whole runs less a run that only connects and
# closes, the best of RUNS (default 3). Prints both rates and the ratio ours / python's (above 1: we are
# faster).
# Usage: [RUNS=n] [ROUNDS=n] [LARGE=n] bench/compare/websocket.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: websocket.sh BUILD_DIR}" && pwd)
[ -x "$build_dir/ziruzed" ] && [ -x "$build_dir/qarvic" ] ||
  { echo "websocket.sh: $build_dir/ziruzed or qarvic not built" >&2; exit 1; }
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d /tmp/qarvi-bench-ws-XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 "$root/tests/net/ws_client/echo_server.py" >"$work/ready" 2>"$work/server.log" </dev/null &
server_pid=$!
for _ in $(seq 100); do
  grep -q READY "$work/ready" && break
  sleep 0.1
done
port=$(awk '/READY/ {print $2}' "$work/ready")
[ -n "$port" ] || { echo "websocket.sh: the echo server did not start" >&2; exit 1; }
url="ws://127.0.0.1:$port/bench"
rounds=${ROUNDS:-20000}
large=${LARGE:-200}

# One module per workload: short round trips, large round trips, neither.
build() {
  sed -e "s|@URL@|$url|g" -e "s|@ROUNDS@|$2|g" -e "s|@LARGE@|$3|g" "$root/bench/websocket/echo.qarvi" \
    >"$work/$1.qarvi"
  "$build_dir/qarvic" build -o "$work/$1.qbc" "$work/$1.qarvi" >/dev/null
}
build short "$rounds" 0
build large 0 "$large"
build none 0 0

/usr/bin/python3 - "$build_dir/ziruzed" "$work" "$url" "$rounds" "$large" "${RUNS:-3}" <<'PY'
import asyncio, subprocess, sys, time

import websockets

ziruzed, work, url = sys.argv[1], sys.argv[2], sys.argv[3]
rounds, large, runs = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])

def wall(name):
    start = time.perf_counter()
    subprocess.run([ziruzed, f"{work}/{name}.qbc"], check=True, stdin=subprocess.DEVNULL)
    return time.perf_counter() - start

async def python_times():
    big = "x" * (1 << 20)
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        start = time.perf_counter()
        for _ in range(rounds):
            await ws.send("ping")
            if len(await ws.recv()) != 4:
                sys.exit("websocket.sh: python's short echo lost")
        short = time.perf_counter() - start
        start = time.perf_counter()
        for _ in range(large):
            await ws.send(big)
            if len(await ws.recv()) != 1 << 20:
                sys.exit("websocket.sh: python's large echo lost")
        return short, time.perf_counter() - start

best = dict.fromkeys(("none", "short", "large", "py_short", "py_large"), float("inf"))
for _ in range(runs):
    for name in ("none", "short", "large"):
        best[name] = min(best[name], wall(name))
    short, big = asyncio.run(python_times())
    best["py_short"] = min(best["py_short"], short)
    best["py_large"] = min(best["py_large"], big)

ours_short = rounds / max(best["short"] - best["none"], 1e-9)
ours_large = large / max(best["large"] - best["none"], 1e-9)
py_short = rounds / best["py_short"]
py_large = large / best["py_large"]
print(f"{'workload':<28}{'ours/s':>12}{'python3/s':>12}{'ours/python':>13}")
print(f"{'echo round trips':<28}{ours_short:>12.0f}{py_short:>12.0f}{ours_short / py_short:>13.2f}")
print(f"{'1 MiB text round trips':<28}{ours_large:>12.1f}{py_large:>12.1f}{ours_large / py_large:>13.2f}")
PY
