#!/usr/bin/env bash
# Whole programs run by ziruzed beside the same programs in lua5.4 and python3 (bench/vm/NAME.qarvi,
# NAME.lua, NAME.py): recursive fib(30), a 100,000,000-step counting loop, nested loops over an array,
# string building, map insert and lookup, method calls with member reads and writes plus code-block
# calls. Each is timed as a whole process, the same way for all three. Prints each time and the ratios
# ours/lua and ours/python, then the geometric mean of the lua ratios. Targets: no program slower than
# python3, geometric mean to lua at most 2.0.
# Usage: bench/compare/vm.sh BUILD_DIR   (a build configured with -DQARVI_BENCH=ON)
set -euo pipefail
build_dir=${1:?usage: vm.sh BUILD_DIR}
ziruzed="$build_dir/ziruzed"
modules="$build_dir/bench/vm"
[ -x "$ziruzed" ] && [ -f "$modules/fib.qbc" ] ||
  { echo "vm.sh: $modules/*.qbc not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }
programs="$(cd "$(dirname "$0")/../vm" && pwd)"

seconds() { /usr/bin/python3 -c 'import subprocess,sys,time
t = time.perf_counter(); subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(time.perf_counter() - t)' "$@"; }

rows=""
for name in fib count array strings maps methods; do
  mine=$(seconds "$ziruzed" "$modules/$name.qbc")
  lua=$(seconds lua5.4 "$programs/$name.lua")
  py=$(seconds /usr/bin/python3 "$programs/$name.py")
  rows+="$name $mine $lua $py"$'\n'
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
