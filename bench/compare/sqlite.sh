#!/usr/bin/env bash
# SQLite through DATABASE values beside python3's sqlite3 module, with the same pragmas: ziruzed running
# bench/sqlite/insert.qarvi (100,000 parameterised INSERTs in one transaction into a new file) and
# query.qarvi (the 100,000 rows read into MAPs) beside python3 running insert.py and query.py. Each
# program runs in turn in a scratch directory in /tmp; the query programs read the file that their own
# language's insert made. Prints the best wall time of RUNS runs (default 3) and the peak resident memory
# of each process, with the ratios ours / python3; fails when an output differs from python's.
# Usage: [RUNS=n] bench/compare/sqlite.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: sqlite.sh BUILD_DIR}" && pwd)
[ -x "$build_dir/ziruzed" ] && [ -x "$build_dir/qarvic" ] ||
  { echo "sqlite.sh: $build_dir/ziruzed or qarvic not built" >&2; exit 1; }
programs="$(cd "$(dirname "$0")/../sqlite" && pwd)"
work=$(mktemp -d /tmp/qarvi-bench-sqlite-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/ours" "$work/python"
for name in insert query; do
  "$build_dir/qarvic" build -o "$work/$name.qbc" "$programs/$name.qarvi" >/dev/null
done

/usr/bin/python3 - "$work" "$build_dir/ziruzed" "$programs" "${RUNS:-3}" <<'PY'
import glob, os, subprocess, sys, time

work, ziruzed, programs, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

# The peak comes from /usr/bin/time: a child forked from this python process would report this
# process's own size as its peak whenever it stays smaller.
def run_once(command, directory):
    peak_file = os.path.join(work, "peak")
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file, *command], cwd=directory,
                          stdout=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"sqlite.sh: {' '.join(command)} failed")
    with open(peak_file) as f:
        peak = int(f.read().split()[-1]) / 1024.0
    return elapsed, peak, done.stdout.decode()

commands = {
    "ours": {"insert": [ziruzed, os.path.join(work, "insert.qbc")],
             "query": [ziruzed, os.path.join(work, "query.qbc")]},
    "python": {"insert": ["/usr/bin/python3", os.path.join(programs, "insert.py")],
               "query": ["/usr/bin/python3", os.path.join(programs, "query.py")]},
}
best = {(who, step): [float("inf"), 0.0, ""] for who in commands for step in ("insert", "query")}
for _ in range(runs):
    for who in commands:
        directory = os.path.join(work, who)
        for leftover in glob.glob(os.path.join(directory, "bench.db*")):
            os.remove(leftover)
        for step in ("insert", "query"):
            elapsed, peak, out = run_once(commands[who][step], directory)
            entry = best[(who, step)]
            best[(who, step)] = [min(entry[0], elapsed), max(entry[1], peak), out]

print(f"sqlite: 100,000 rows (best of {runs})")
print(f"  {'':8} {'program':8} {'seconds':>8} {'peak MiB':>9} {'ours/python time':>17} {'memory':>7}")
failed = False
for step, label in (("insert", "insert"), ("query", "query")):
    ours, theirs = best[("ours", step)], best[("python", step)]
    print(f"  {label:8} {'ziruzed':8} {ours[0]:8.2f} {ours[1]:9.1f} {ours[0] / theirs[0]:17.2f} "
          f"{ours[1] / theirs[1]:7.2f}")
    print(f"  {'':8} {'python3':8} {theirs[0]:8.2f} {theirs[1]:9.1f}")
    if ours[2].split() != theirs[2].split():
        print(f"  {step} outputs differ: ours {ours[2].strip()!r}, python3 {theirs[2].strip()!r}")
        failed = True
sys.exit(1 if failed else 0)
PY
