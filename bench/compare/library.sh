#!/usr/bin/env bash
# Everyday library work at two sizes each, beside python3 in one run: FIND counting the lines of a text
# file that contain a word (bench/library/find_count.qarvi), the READLINE loop a user would write for
# the same count (readline_count.qarvi), python3's line loop (find_count.py) and `grep -c` as the floor,
# over a 64 MiB and a 256 MiB file of about a million and four million lines made in /tmp for the run;
# then MAPs of five entries (one a two-element ARRAY) kept in an ARRAY (maps_kept), and the same ARRAY
# through JSONENCODE and JSONDECODE (maps_json), at 300,000 and 600,000 MAPs. Prints the best wall time
# of RUNS runs (default 3, the programs taking turns) and the peak resident memory of each process, with
# the ratios ours / python3; fails when a count differs from python3's (or grep's).
# Usage: [RUNS=n] bench/compare/library.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: library.sh BUILD_DIR}" && pwd)
[ -x "$build_dir/ziruzed" ] && [ -x "$build_dir/qarvic" ] ||
  { echo "library.sh: $build_dir/ziruzed or qarvic not built" >&2; exit 1; }
programs="$(cd "$(dirname "$0")/../library" && pwd)"
work=$(mktemp -d /tmp/qarvi-bench-library-XXXXXX)
trap 'rm -rf "$work"' EXIT
for name in find_count readline_count; do
  "$build_dir/qarvic" build -o "$work/$name.qbc" "$programs/$name.qarvi" >/dev/null
done
for name in maps_kept maps_json; do
  for n in 300000 600000; do
    sed "s/@N@/$n/g" "$programs/$name.qarvi" >"$work/${name}_$n.qarvi"
    "$build_dir/qarvic" build -o "$work/${name}_$n.qbc" "$work/${name}_$n.qarvi" >/dev/null
  done
done

/usr/bin/python3 - "$work" "$build_dir/ziruzed" "$programs" "${RUNS:-3}" <<'PY'
import os, random, subprocess, sys, time

work, ziruzed, programs, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
text = os.path.join(work, "bench.txt")

def make_text(mib):
    # One MiB of lines of 3 to 15 words (about 64 bytes a line), some with two-byte characters and
    # about one in two holding "running", repeated.
    rng = random.Random(7)
    words = ["alpha", "beta", "gamma", "d\u00e9lta", "epsilon", "zeta", "\u00ebta", "theta", "iota",
             "kappa", "lambda", "omicron", "sigma", "upsilon", "running"]
    block, size = [], 0
    while size < (1 << 20):
        line = (" ".join(rng.choice(words) for _ in range(rng.randint(3, 15))) + "\n").encode()
        block.append(line)
        size += len(line)
    block = b"".join(block)
    block = block[: block.rindex(b"\n", 0, 1 << 20) + 1]
    with open(text, "wb") as f:
        for _ in range(mib):
            f.write(block)
    return block.count(b"\n") * mib

# The peak comes from /usr/bin/time: a child forked from this python process would report this
# process's own size as its peak whenever it stays smaller.
def run_once(command):
    peak_file = os.path.join(work, "peak")
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file, *command], cwd=work,
                          stdout=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    if done.returncode not in (0, 1) or (done.returncode == 1 and command[0] != "grep"):
        sys.exit(f"library.sh: {' '.join(command)} failed")
    with open(peak_file) as f:
        peak = int(f.read().split()[-1]) / 1024.0
    return elapsed, peak, done.stdout.decode()

def best_of_turns(commands):
    best = [[float("inf"), 0.0, ""] for _ in commands]
    for _ in range(runs):
        for i, command in enumerate(commands):
            elapsed, peak, out = run_once(command)
            best[i] = [min(best[i][0], elapsed), max(best[i][1], peak), out]
    return best

rows, failed = [], False
def report(program, size, results, names):
    global failed
    python = results[names.index("python3")]
    for name, (seconds, peak, out) in zip(names, results):
        ratio = f"{seconds / python[0]:9.2f}" if name not in ("python3", "grep -c") else ""
        rows.append(f"{program:15} {size:>9} {name:15} {seconds:8.2f} {peak:9.1f} {ratio}")
        if out.split()[:1] != python[2].split()[:1]:
            rows.append(f"  {name} printed {out.strip()!r}, python3 {python[2].strip()!r}")
            failed = True

for mib in (64, 256):
    lines = make_text(mib)
    results = best_of_turns([[ziruzed, "find_count.qbc"], [ziruzed, "readline_count.qbc"],
                             ["/usr/bin/python3", os.path.join(programs, "find_count.py")],
                             ["grep", "-c", "running", "bench.txt"]])
    os.remove(text)
    report("find_count", f"{mib}MiB", results, ["FIND", "READLINE loop", "python3", "grep -c"])
    rows[-4] += f"   ({lines} lines)"
for name in ("maps_kept", "maps_json"):
    for n in (300000, 600000):
        results = best_of_turns([[ziruzed, f"{name}_{n}.qbc"],
                                 ["/usr/bin/python3", os.path.join(programs, name + ".py"), str(n)]])
        report(name, str(n), results, ["ziruzed", "python3"])

print(f"library: best of {runs}")
print(f"{'program':15} {'size':>9} {'run by':15} {'seconds':>8} {'peak MiB':>9} {'ours/py':>9}")
for row in rows:
    print(row)
sys.exit(1 if failed else 0)
PY
