#!/usr/bin/env bash
# The loopback WebSocket server beside a python3 `websockets` server doing the same (bench/ws/
# broadcast.qarvi, run by ziruzed, and bench/ws/broadcast_server.py): each sends texts of 32 bytes,
# round by round, to 1 client (100,000 messages) and to 100 clients (2,000 each), waiting whenever a
# connection's queue is full, never dropping one. One load client (bench/ws_load_client) measures both:
# the time from its requests until the last message has arrived. Our program runs two servers of 50
# connections for the 100 clients (a server holds at most 64). Prints messages per second and the
# ratio ours/python (above 1: we are faster); the aim is at least 3 at 100 clients. To one client our
# rate is bounded by the reactor's pass (16 KiB written per connection every 5 ms or so).
# Usage: bench/compare/ws_server.sh BUILD_DIR   (a build configured with -DQARVI_BENCH=ON)
set -euo pipefail
build_dir=$(cd "${1:?usage: ws_server.sh BUILD_DIR}" && pwd)
load="$build_dir/bench/ws_load_client"
[ -x "$load" ] || { echo "ws_server.sh: $load not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }
/usr/bin/python3 -c 'import websockets' 2>/dev/null ||
  { echo "ws_server.sh: python3 websockets is missing (scripts/setup-deps.sh installs it)" >&2; exit 1; }
programs="$(cd "$(dirname "$0")/../ws" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build_dir/qarvic" build -o "$work/broadcast.qbc" "$programs/broadcast.qarvi" >/dev/null

/usr/bin/python3 - "$build_dir" "$programs" "$work" "$load" <<'PY'
import json, subprocess, sys

build_dir, programs, work, load = sys.argv[1:5]
servers = {
    "ziruzed": [f"{build_dir}/ziruzed", f"{work}/broadcast.qbc"],
    "python3": ["/usr/bin/python3", f"{programs}/broadcast_server.py"],
}

def rate(command, clients, messages):
    """Messages per second of one server process serving one run of the load client."""
    server = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        ports = server.stdout.readline().split()
        if not ports:
            raise SystemExit(f"ws_server.sh: {command[0]} printed no port")
        run = subprocess.run([load, ",".join(ports), str(clients), str(messages)], capture_output=True,
                             text=True, timeout=180)
        if run.returncode != 0:
            raise SystemExit(f"ws_server.sh: load client failed against {command[0]}: {run.stderr}")
        result = json.loads(run.stdout)
        server.wait(timeout=30)
        return result["messages"] / result["seconds"]
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()

print("WebSocket server, texts of 32 bytes (messages per second):")
print(f"  {'':26} {'ziruzed':>10} {'python3':>10} {'ours/python':>12}")
for clients, messages in ((1, 100000), (100, 2000)):
    ours, python = (rate(command, clients, messages) for command in servers.values())
    label = f"to {clients} client{'s' if clients > 1 else ''} ({clients * messages:,})"
    print(f"  {label:26} {ours:10.0f} {python:10.0f} {ours / python:12.2f}")
PY
