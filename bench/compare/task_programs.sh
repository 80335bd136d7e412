#!/usr/bin/env bash
# Task programs beside the same programs in lua5.4 and python3 (bench/tasks/NAME.qarvi, NAME.lua and
# NAME.py): ten thousand tasks waiting at once for one CHANNEL each gets one message from (python3:
# threads and a queue.Queue; lua5.4: coroutines parked on a channel of the script), and 100,000 round
# trips of a message between the caller and one task through two CHANNELs (python3: two threads and
# two queues; lua5.4: a coroutine resumed with each message). Our tasks are threads with runtimes of
# their own and every message is a deep copy; lua's coroutines share one thread and one heap.
# Prints the best wall time and the peak resident memory of each process and the ratios ours/lua and
# ours/python. Usage: [RUNS=n] [BENCH_CPU=k] bench/compare/task_programs.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: task_programs.sh BUILD_DIR}" && pwd)
programs="$(cd "$(dirname "$0")/../tasks" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$build_dir" "$programs" "$work" "${RUNS:-3}" <<'PY'
import os, subprocess, sys, time

build_dir, programs, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
cpu = os.environ.get("BENCH_CPU")
if cpu:
    os.sched_setaffinity(0, {int(cpu)})

def run(command):
    """Wall seconds and peak resident kilobytes of one run. GNU time starts it: a child of this script
    would count the script's own pages in its peak, one of time counts only time's few."""
    peak = os.path.join(work, "peak")
    start = time.perf_counter()
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak] + command, check=True, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    return elapsed, int(open(peak).read().split()[-1])

rows = []
for name in ("waiting", "pingpong"):
    module = os.path.join(work, name + ".qbc")
    subprocess.run([os.path.join(build_dir, "qarvic"), "build", "-o", module,
                    os.path.join(programs, name + ".qarvi")], check=True, stdout=subprocess.DEVNULL)
    commands = [[os.path.join(build_dir, "ziruzed"), module],
                ["lua5.4", os.path.join(programs, name + ".lua")],
                ["/usr/bin/python3", os.path.join(programs, name + ".py")]]
    best = [(float("inf"), 0)] * 3
    for _ in range(runs):
        for i, command in enumerate(commands):
            elapsed, rss = run(command)
            best[i] = (min(best[i][0], elapsed), max(best[i][1], rss))
    rows.append((name, best))

print(f"{'program':9} {'ours s':>8} {'lua s':>8} {'py s':>8} {'ours MB':>8} {'lua MB':>7} {'py MB':>7}"
      f" {'/lua':>7} {'/py':>6}")
for name, ((ours, ours_kb), (lua, lua_kb), (py, py_kb)) in rows:
    print(f"{name:9} {ours:8.3f} {lua:8.3f} {py:8.3f} {ours_kb / 1024:8.1f} {lua_kb / 1024:7.1f}"
          f" {py_kb / 1024:7.1f} {ours / lua:7.1f} {ours / py:6.2f}")
PY
