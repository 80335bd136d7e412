#!/usr/bin/env bash
# The backend server under wrk beside python3's http.server and Debian's nginx, in one run: requests per
# second and p99 latency at 1, 16 and 64 connections on the health path and on a handler returning a
# JSON MAP (tests/net/programs/backend_shop.qarvi, ShowItem), beside a ThreadingHTTPServer answering the
# same JSON from a handler of the same shape, and nginx returning a constant. We and python close the
# connection after each answer; nginx keeps it alive, as it would when deployed, and a second nginx server
# closes each connection as we do, to show what the connection costs. Each server gets WORKERS
# threads or worker processes (default 4) and wrk runs four threads for BENCH_SECONDS (default 3) per row.
# Prints the table and the ratios ours/nginx (health) and ours/python (JSON).
# Usage: [WORKERS=n] [BENCH_SECONDS=s] bench/compare/backend.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: backend.sh BUILD_DIR}" && pwd)
programs="$(cd "$(dirname "$0")/../../tests/net/programs" && pwd)"
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "backend.sh: $tool is not installed (scripts/setup-deps.sh)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$build_dir" "$programs" "$work" "${WORKERS:-4}" "${BENCH_SECONDS:-3}" <<'PY'
import os, re, signal, socket, subprocess, sys, time

build_dir, programs, work, workers, seconds = sys.argv[1:6]
workers, seconds = int(workers), int(seconds)

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def wait_accepting(port, process, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and process.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
    sys.exit("backend.sh: a server did not start")

children = []

def start(command, **options):
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, **options)
    children.append(process)
    return process

def stop_all():
    for process in children:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()

# Ours.
module = os.path.join(work, "shop.qbc")
subprocess.run([os.path.join(build_dir, "qarvic"), "build", "-o", module,
                os.path.join(programs, "backend_shop.qarvi")], check=True, stdout=subprocess.DEVNULL)
with open(os.path.join(work, "server.conf"), "w") as config:
    config.write("[server]\nport = 0\nworkers = %d\n" % workers)
    config.write(open(os.path.join(programs, "backend_shop.conf")).read())
ready = os.path.join(work, "ready")
log = open(os.path.join(work, "serve.log"), "w")
ours = start([os.path.join(build_dir, "ziruzed"), "serve", module, "--config", os.path.join(work, "server.conf"),
              "--ready-file", ready], stderr=log)
deadline = time.monotonic() + 20
while not (os.path.exists(ready) and open(ready).read().endswith("\n")):
    if time.monotonic() > deadline or ours.poll() is not None:
        sys.exit("backend.sh: ziruzed serve did not start")
    time.sleep(0.01)
ours_url = open(ready).read().strip()

# python3: the same JSON from a handler, one thread per connection.
python_port = free_port()
python_server = os.path.join(work, "server.py")
with open(python_server, "w") as script:
    script.write('''
import http.server, json, sys, urllib.parse
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        item = url.path.split("/")[-1]
        body = json.dumps({"id": item, "q": query.get("q", [None])[-1], "tags": ["new", "sale"], "price": 12.5},
                          separators=(",", ":")).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
http.server.ThreadingHTTPServer.request_queue_size = 1024
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
server.handle_error = lambda request, address: None  # wrk drops its connections when its time is up
server.serve_forever()
''')
python = start(["/usr/bin/python3", python_server, str(python_port)], stderr=subprocess.DEVNULL)
wait_accepting(python_port, python)

# nginx: a constant, on one port with keep-alive and on another closing each connection as we do.
nginx_port, nginx_close_port = free_port(), free_port()
nginx_dir = os.path.join(work, "nginx")
os.mkdir(nginx_dir)
with open(os.path.join(nginx_dir, "nginx.conf"), "w") as config:
    config.write("%sworker_processes %d;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                 "  default_type application/json;\n"
                 "  server {\n    listen 127.0.0.1:%d backlog=4096;\n"
                 "    location / { return 200 '{\"status\":\"ok\"}'; }\n  }\n"
                 "  server {\n    listen 127.0.0.1:%d backlog=4096;\n    keepalive_timeout 0;\n"
                 "    location / { return 200 '{\"status\":\"ok\"}'; }\n  }\n}\n"
                 % ("user root;\n" if os.geteuid() == 0 else "", workers, nginx_port, nginx_close_port))
nginx = start(["nginx", "-p", nginx_dir, "-e", os.path.join(nginx_dir, "error.log"), "-c",
               os.path.join(nginx_dir, "nginx.conf"), "-g", "daemon off; pid %s/nginx.pid;" % nginx_dir])
wait_accepting(nginx_port, nginx)
wait_accepting(nginx_close_port, nginx)

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}

def measure(url, connections):
    """Requests per second, p99 latency in ms and the count of errors of one wrk run."""
    threads = min(4, connections)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
                          "--timeout", "5s", "--latency", url], check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"\s99%\s+([\d.]+)(us|ms|s)\b", out).groups()
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non_success = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors += int(non_success.group(1)) if non_success else 0
    return rate, float(value) * UNITS[unit], errors

rows = [
    ("health  ours", ours_url + "/__qarvi/health"),
    ("health  nginx", "http://127.0.0.1:%d/" % nginx_port),
    ("nginx   closing", "http://127.0.0.1:%d/" % nginx_close_port),
    ("JSON    ours", ours_url + "/items/7?q=a+b"),
    ("JSON    python", "http://127.0.0.1:%d/items/7?q=a+b" % python_port),
]
try:
    results = {}
    print("%d workers each, %d s per row; p99 in ms" % (workers, seconds))
    print("%-16s" % "" + "".join("  %6d conn: req/s   p99" % c for c in (1, 16, 64)) + "  errors")
    for name, url in rows:
        line, errors = "%-16s" % name, 0
        for connections in (1, 16, 64):
            rate, p99, failed = measure(url, connections)
            results[(name, connections)] = (rate, p99)
            errors += failed
            line += "  %17.0f %6.2f" % (rate, p99)
        print(line + "  %6d" % errors)
    for connections in (1, 16, 64):
        health = results[("health  ours", connections)][0] / results[("health  nginx", connections)][0]
        json_ratio = results[("JSON    ours", connections)][0] / results[("JSON    python", connections)][0]
        closing = results[("health  ours", connections)][0] / results[("nginx   closing", connections)][0]
        print("%2d connections: health ours/nginx %.2f (aim >= 0.5; %.2f of nginx closing connections too), "
              "JSON ours/python %.2f (aim >= 5), our JSON p99 %.2f ms (aim < 10)"
              % (connections, health, closing, json_ratio, results[("JSON    ours", connections)][1]))
finally:
    stop_all()
print(open(os.path.join(work, "serve.log")).read().strip().splitlines()[-1])
PY
