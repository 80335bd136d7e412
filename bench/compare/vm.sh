#!/usr/bin/env bash
# Whole programs run by ziruzed beside the same programs in lua5.4 and python3 (bench/vm/NAME.qarvi,
# NAME.lua, NAME.py): recursive fib(30), a 100,000,000-step counting loop, nested loops over an array,
# string building, map insert and lookup, method calls with member reads and writes plus code-block
# calls. Each is timed as a whole process, the same way for all three. Prints each time and the ratios
# ours/lua and ours/python, then the geometric mean of the lua ratios. Targets: no program slower than
# python3, geometric mean to lua at most 2.0. Each time is the best of RUNS runs (default 5), the three
# programs of one benchmark taking turns, so that a busy moment of the machine does not pick the winner,
# all on one CPU (BENCH_CPU, default the last this process may use), so that none gains from a quieter one.
# Usage: [RUNS=n] [BENCH_CPU=k] bench/compare/vm.sh BUILD_DIR   (a build configured with -DQARVI_BENCH=ON)
set -euo pipefail
build_dir=${1:?usage: vm.sh BUILD_DIR}
ziruzed="$build_dir/ziruzed"
modules="$build_dir/bench/vm"
[ -x "$ziruzed" ] && [ -f "$modules/fib.qbc" ] ||
  { echo "vm.sh: $modules/*.qbc not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }
programs="$(cd "$(dirname "$0")/../vm" && pwd)"

runs=${RUNS:-5}

# The best wall-clock seconds of each command (its words joined by \x1f), the commands run in turns.
best_of_turns() { /usr/bin/python3 -c 'import os,subprocess,sys,time
cpu = os.environ.get("BENCH_CPU")
os.sched_setaffinity(0, {int(cpu) if cpu else max(os.sched_getaffinity(0))})
runs = int(sys.argv[1])
commands = [c.split("\x1f") for c in sys.argv[2:]]
best = [float("inf")] * len(commands)
for _ in range(runs):
    for i, command in enumerate(commands):
        t = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        best[i] = min(best[i], time.perf_counter() - t)
print(" ".join(str(b) for b in best))' "$runs" "$@"; }

sep=$'\x1f'
rows=""
for name in fib count array strings maps methods; do
  times=$(best_of_turns "$ziruzed$sep$modules/$name.qbc" "lua5.4$sep$programs/$name.lua" \
    "/usr/bin/python3$sep$programs/$name.py")
  rows+="$name $times"$'\n'
done

/usr/bin/python3 - "$rows" <<'PY'
import math, sys
rows = [line.split() for line in sys.argv[1].strip().splitlines()]
print(f"{'program':10} {'ours s':>8} {'lua s':>8} {'python s':>9} {'ours/lua':>9} {'ours/python':>12}")
ratios, slower = [], []
for name, ours, lua, py in rows:
    ours, lua, py = float(ours), float(lua), float(py)
    ratios.append(ours / lua)
    if ours > py:
        slower.append(name)
    print(f"{name:10} {ours:8.3f} {lua:8.3f} {py:9.3f} {ours / lua:9.2f} {ours / py:12.2f}")
mean = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
print(f"geometric mean ours/lua = {mean:.2f} (target <= 2.0)")
if slower:
    print("slower than python3: " + ", ".join(slower))
if mean > 2.0 or slower:
    sys.exit(1)
PY
