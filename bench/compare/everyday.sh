#!/usr/bin/env bash
# Everyday programs at two sizes each (bench/everyday/NAME.qarvi beside NAME.lua and NAME.py): FOR loops,
# IF inside loops, texts grown to megabytes, an ARRAY of a million texts, a MAP of a million text keys,
# a million objects kept in an ARRAY, method and code-block calls in a loop, an ARRAY grown by millions of
# appends and a MAP given millions of scattered number keys (tens of MiB of storage that keeps growing).
# Each is written as a user of its language would write it. The Qarvi sources hold @N@ where the size
# goes; they are compiled with qarvic for each size. Prints the best wall time and the peak resident
# memory of each process, the ratios ours/lua and ours/python, and how much longer each took at the
# double size (about 2.0 for work that grows linearly). A run that takes longer than TIMEOUT seconds
# (default 120) is stopped and shown as "-". Usage: [RUNS=n] [TIMEOUT=s] [BENCH_CPU=k] bench/compare/everyday.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: everyday.sh BUILD_DIR}" && pwd)
programs="$(cd "$(dirname "$0")/../everyday" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$build_dir" "$programs" "$work" "${RUNS:-3}" "${TIMEOUT:-120}" <<'PY'
import math, os, signal, subprocess, sys, time

build_dir, programs, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
timeout = float(sys.argv[5])
cpu = os.environ.get("BENCH_CPU")
os.sched_setaffinity(0, {int(cpu) if cpu else max(os.sched_getaffinity(0))})
sizes = {
    "for_sum": 10_000_000, "for_if": 5_000_000, "text_grow": 1_000_000, "text_build": 500_000,
    "array_texts": 500_000, "map_texts": 500_000, "objects_kept": 500_000, "calls_loop": 1_500_000,
    "array_append": 2_000_000, "map_set": 2_000_000,
}

def run(command):
    """Wall seconds and peak resident kilobytes of one run; infinite seconds past the time-out."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid != 0:
            break
        if time.perf_counter() - start > timeout:
            process.send_signal(signal.SIGKILL)
            os.wait4(process.pid, 0)
            return math.inf, 0
        time.sleep(0.002)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"everyday.sh: {' '.join(command)} failed")
    return elapsed, usage.ru_maxrss

def compile_qarvi(name, n):
    source = open(os.path.join(programs, name + ".qarvi")).read().replace("@N@", str(n))
    path = os.path.join(work, f"{name}_{n}.qarvi")
    open(path, "w").write(source)
    module = path[:-len(".qarvi")] + ".qbc"
    subprocess.run([os.path.join(build_dir, "qarvic"), "build", "-o", module, path], check=True,
                   stdout=subprocess.DEVNULL)
    return module

rows = []
for name, n in sizes.items():
    for size in (n, 2 * n):
        commands = [[os.path.join(build_dir, "ziruzed"), compile_qarvi(name, size)],
                    ["lua5.4", os.path.join(programs, name + ".lua"), str(size)],
                    ["/usr/bin/python3", os.path.join(programs, name + ".py"), str(size)]]
        best = [(math.inf, 0)] * 3
        for _ in range(runs):
            for i, command in enumerate(commands):
                elapsed, rss = run(command)
                best[i] = (min(best[i][0], elapsed), max(best[i][1], rss))
        rows.append((name, size, best))

print(f"{'program':13} {'size':>9} {'ours s':>8} {'lua s':>8} {'py s':>8} {'ours MB':>8} {'lua MB':>7}"
      f" {'py MB':>7} {'/lua':>6} {'/py':>6} {'x2 ours':>8}")
def shown(x, width, digits):
    return f"{x:{width}.{digits}f}" if math.isfinite(x) else f"{'-':>{width}}"

ratios, slower, previous = [], [], {}
for name, size, best in rows:
    (ours, ours_kb), (lua, lua_kb), (py, py_kb) = best
    grown = shown(ours / previous[name], 8, 2) if name in previous else " " * 8
    previous[name] = ours
    ratios.append(ours / lua)
    if ours > py:
        slower.append(f"{name}@{size}")
    print(f"{name:13} {size:9d} {shown(ours, 8, 3)} {shown(lua, 8, 3)} {shown(py, 8, 3)} {ours_kb / 1024:8.1f}"
          f" {lua_kb / 1024:7.1f} {py_kb / 1024:7.1f} {shown(ours / lua, 6, 2)} {shown(ours / py, 6, 2)} {grown}")
finite = [r for r in ratios if math.isfinite(r)]
mean = math.exp(sum(math.log(r) for r in finite) / len(finite)) if len(finite) == len(ratios) else math.inf
print(f"geometric mean ours/lua = {shown(mean, 4, 2)} (target <= 2.0)")
print("slower than python3: " + (", ".join(slower) if slower else "none"))
PY
