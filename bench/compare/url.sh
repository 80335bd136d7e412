#!/usr/bin/env bash
# The URL client beside curl and python3's urllib.request against a local nginx, in one run: a 100 MiB
# download with a Content-Length and the same body chunked (nginx's addition filter appends an empty
# file, which drops the length), and 10,000 small requests one after another and 16 at a time (our
# tasks; python3's ThreadPoolExecutor; curl --parallel). Every request of ours and of urllib opens its
# own connection ("Connection: close"); curl is asked to close too. Our client and urllib hold the body
# in memory, curl writes it to /dev/null. Prints the best wall time of RUNS runs (default 3), the peak
# resident memory of each process, and the ratios ours/curl and ours/python. CASES picks some of the
# cases (download chunked sequential tasks, all by default).
# Usage: [RUNS=n] [CASES="download chunked"] bench/compare/url.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: url.sh BUILD_DIR}" && pwd)
command -v nginx >/dev/null || { echo "url.sh: nginx is not installed (scripts/setup-deps.sh)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$build_dir" "$work" "${RUNS:-3}" "${CASES:-download chunked sequential tasks}" <<'PY'
import os, signal, socket, subprocess, sys, time

build_dir, work, runs, cases = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].split()
LARGE = 100 * 1024 * 1024
SMALL, TASKS = 10000, 16

www = os.path.join(work, "www")
os.makedirs(os.path.join(www, "chunked"))
with open(os.path.join(www, "large.bin"), "wb") as large:
    block = bytes(range(256)) * 4096
    for _ in range(LARGE // len(block)):
        large.write(block)
os.link(os.path.join(www, "large.bin"), os.path.join(www, "chunked", "large.bin"))
open(os.path.join(www, "empty.txt"), "w").close()
with open(os.path.join(www, "small.txt"), "w") as small:
    small.write("a small answer\n")

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
with open(os.path.join(work, "nginx.conf"), "w") as config:
    config.write("%sworker_processes 4;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                 "  server {\n    listen 127.0.0.1:%d backlog=4096;\n    root %s;\n"
                 "    location /chunked/ { add_after_body /empty.txt; addition_types *; }\n  }\n}\n"
                 % ("user root;\n" if os.geteuid() == 0 else "", port, www))
nginx = subprocess.Popen(["nginx", "-p", work, "-e", os.path.join(work, "error.log"), "-c",
                          os.path.join(work, "nginx.conf"), "-g", "daemon off; pid %s/nginx.pid;" % work],
                         stdin=subprocess.DEVNULL)
deadline = time.monotonic() + 20
while True:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        break
    except OSError:
        if time.monotonic() > deadline or nginx.poll() is not None:
            sys.exit("url.sh: nginx did not start")
        time.sleep(0.01)
base = "http://127.0.0.1:%d" % port

# The large body at @PATH@, once with a length and once chunked.
DOWNLOAD = '''
FUNCTION Main()
  LOCAL r
  r = URLGET("%(base)s/@PATH@", {"MaxResponseBytes": 268435456, "TimeoutMs": 600000})
  ? LEN(r["Body"])
  RETURN 0
ENDFUNC
'''
DOWNLOAD_PYTHON = "import urllib.request\nprint(len(urllib.request.urlopen('%(base)s/@PATH@').read()))\n"
PROGRAMS = {
    "download": DOWNLOAD.replace("@PATH@", "large.bin"),
    "chunked": DOWNLOAD.replace("@PATH@", "chunked/large.bin"),
    "sequential": '''
FUNCTION Main()
  LOCAL i, total
  total = 0
  FOR i = 1 TO %(small)d
    total = total + LEN(URLGET("%(base)s/small.txt")["Body"])
  NEXT
  ? total
  RETURN 0
ENDFUNC
''',
    "tasks": '''
ASYNC FUNCTION Fetch(url, count)
  LOCAL i, total
  total = 0
  FOR i = 1 TO count
    total = total + LEN(URLGET(url)["Body"])
  NEXT
  RETURN total
ENDFUNC

FUNCTION Main()
  LOCAL tasks, i, total
  tasks = []
  FOR i = 1 TO %(tasks)d
    AADD(tasks, Fetch("%(base)s/small.txt", %(each)d))
  NEXT
  total = 0
  FOR i = 1 TO %(tasks)d
    total = total + AWAIT tasks[i]
  NEXT
  ? total
  RETURN 0
ENDFUNC
''',
}
PYTHON = {
    "download": DOWNLOAD_PYTHON.replace("@PATH@", "large.bin"),
    "chunked": DOWNLOAD_PYTHON.replace("@PATH@", "chunked/large.bin"),
    "sequential": "import urllib.request\nprint(sum(len(urllib.request.urlopen('%(base)s/small.txt').read())"
                  " for _ in range(%(small)d)))\n",
    "tasks": "import urllib.request\nfrom concurrent.futures import ThreadPoolExecutor\n"
             "def fetch(_):\n    return len(urllib.request.urlopen('%(base)s/small.txt').read())\n"
             "with ThreadPoolExecutor(%(tasks)d) as pool:\n    print(sum(pool.map(fetch, range(%(small)d))))\n",
}
values = {"base": base, "small": SMALL, "tasks": TASKS, "each": SMALL // TASKS}
with open(os.path.join(work, "small.curl"), "w") as listing:
    for _ in range(SMALL):
        listing.write('url = "%s/small.txt"\noutput = "/dev/null"\n' % base)
curl = ["curl", "-sS", "--no-progress-meter", "-H", "Connection: close"]
commands = {}
for name, source in PROGRAMS.items():
    path = os.path.join(work, name)
    with open(path + ".qarvi", "w") as program:
        program.write(source % values)
    subprocess.run([os.path.join(build_dir, "qarvic"), "build", "-o", path + ".qbc", path + ".qarvi"], check=True,
                   stdout=subprocess.DEVNULL)
    with open(path + ".py", "w") as program:
        program.write(PYTHON[name] % values)
    commands[name] = [[os.path.join(build_dir, "ziruzed"), path + ".qbc"], None, ["/usr/bin/python3", path + ".py"]]
commands["download"][1] = curl + ["-o", "/dev/null", base + "/large.bin"]
commands["chunked"][1] = curl + ["-o", "/dev/null", base + "/chunked/large.bin"]
commands["sequential"][1] = curl + ["-K", os.path.join(work, "small.curl")]
commands["tasks"][1] = curl + ["--parallel", "--parallel-max", str(TASKS), "-K", os.path.join(work, "small.curl")]

def run(command):
    """Wall seconds and peak resident kilobytes of one run, measured by GNU time."""
    peak = os.path.join(work, "peak")
    start = time.perf_counter()
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak] + command, check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, QARVI_TASK_WORKERS=str(TASKS)))
    return time.perf_counter() - start, int(open(peak).read().split()[-1])

titles = {"download": "100 MiB download", "chunked": "100 MiB download, chunked",
          "sequential": "10,000 small, sequential", "tasks": "10,000 small, 16 at a time"}
try:
    print("%-28s %22s %22s %22s   ours/curl ours/python" % ("", "ours s  (peak MiB)", "curl s  (peak MiB)",
                                                           "python s  (peak MiB)"))
    for name in cases:
        best = [(float("inf"), 0)] * 3
        for _ in range(runs):
            for i, command in enumerate(commands[name]):
                elapsed, rss = run(command)
                best[i] = (min(best[i][0], elapsed), max(best[i][1], rss))
        cells = "".join(" %12.3f  (%6.1f)" % (seconds, rss / 1024) for seconds, rss in best)
        print("%-28s%s   %9.2f %11.2f" % (titles[name], cells, best[0][0] / best[1][0], best[0][0] / best[2][0]))
    print("aims: the download within 1.2x curl's time, our peak near the body's 100 MiB; small requests "
          "faster than python3")
finally:
    nginx.send_signal(signal.SIGTERM)
    nginx.wait(timeout=20)
PY
