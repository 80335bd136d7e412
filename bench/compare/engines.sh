#!/usr/bin/env bash
# The whole programs of bench/vm/ on the three engines, each from its source through qarvic (the VM with
# `run`, the IR executor with `run-ir`, the tree interpreter with `interpret`), beside the same programs
# in lua5.4 and python3. Every program runs at its own size and at a tenth of its work (a smaller fib), so
# that growth shows. Prints wall seconds (the best of RUNS turns, default 3, the five commands of one row
# taking turns on one CPU: BENCH_CPU, default the last this process may use), the peak resident memory of
# each command (one more run under /usr/bin/time), and the ratios of the direct engines to the VM and to python3. It reports only; the VM's
# targets are bench/compare/vm.sh's.
# Usage: [RUNS=n] [BENCH_CPU=k] bench/compare/engines.sh BUILD_DIR
set -euo pipefail
build_dir=${1:?usage: engines.sh BUILD_DIR}
qarvic="$build_dir/qarvic"
[ -x "$qarvic" ] || { echo "engines.sh: $qarvic not built" >&2; exit 1; }
programs="$(cd "$(dirname "$0")/../vm" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$qarvic" "$programs" "$work" "${RUNS:-3}" <<'PY'
import os, subprocess, sys, time

qarvic, programs, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
cpu = os.environ.get("BENCH_CPU")
os.sched_setaffinity(0, {int(cpu) if cpu else max(os.sched_getaffinity(0))})

# The text that sets each program's amount of work, and what it becomes in the small run (the same in
# all three languages).
sizes = {
    "fib": ("(30)", "(25)"),
    "count": ("100000000", "10000000"),
    "array": ("< 3000", "< 300"),
    "strings": ("300000", "30000"),
    "maps": ("1000000", "100000"),
    "methods": ("3000000", "300000"),
}
extensions = ("qarvi", "lua", "py")

def sources(name, small):
    paths = {}
    for extension in extensions:
        path = f"{programs}/{name}.{extension}"
        if small:
            text = open(path).read()
            old, new = sizes[name]
            assert old in text, (path, old)
            path = f"{work}/{name}.{extension}"
            with open(path, "w") as f:
                f.write(text.replace(old, new))
        paths[extension] = path
    return paths

def commands(paths):
    return [
        [qarvic, "run", paths["qarvi"]],
        [qarvic, "run-ir", paths["qarvi"]],
        [qarvic, "interpret", paths["qarvi"]],
        ["lua5.4", paths["lua"]],
        ["/usr/bin/python3", paths["py"]],
    ]

def seconds(command):
    """Wall seconds of one run."""
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start

def peak_kilobytes(command):
    """Peak resident kilobytes of one run, measured by /usr/bin/time: a child of this interpreter would
    count the interpreter's own memory, which it had before it started the command."""
    out = f"{work}/peak"
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + command, check=True, stdout=subprocess.DEVNULL)
    return int(open(out).read().split()[-1])

columns = ("vm", "ir", "tree", "lua", "python")
print(f"{'program':14}" + "".join(f"{c + ' s':>9}" for c in columns) + "".join(f"{c + ' MB':>10}" for c in columns)
      + f"{'ir/vm':>8}{'tree/vm':>9}{'ir/py':>8}{'tree/py':>9}")
for name in sizes:
    for small in (True, False):
        row = commands(sources(name, small))
        best = [float("inf")] * len(row)
        for _ in range(runs):
            for i, command in enumerate(row):
                best[i] = min(best[i], seconds(command))
        peak = [peak_kilobytes(command) for command in row]
        vm, ir, tree, lua, py = best
        label = name + (" 1/10" if small else "")
        print(f"{label:14}" + "".join(f"{t:9.3f}" for t in best) + "".join(f"{k / 1024:10.1f}" for k in peak)
              + f"{ir / vm:8.1f}{tree / vm:9.1f}{ir / py:8.1f}{tree / py:9.1f}")
PY
