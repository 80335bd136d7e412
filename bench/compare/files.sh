#!/usr/bin/env bash
# Reading a text file line by line and streaming SHA-256 over it: ziruzed running bench/files/lines.qarvi
# (READLINE) and digest.qarvi (BINREAD in 1 MiB pieces into SHA256UPDATE) beside python3 running
# lines.py and digest.py, and sha256sum. A 256 MiB and a 1 GiB file of UTF-8 text lines are made in /tmp
# for the run, one at a time, and deleted after it. Prints the best wall time of RUNS runs (default 3,
# the programs taking turns) and the peak resident memory of each process, with the ratios ours / theirs;
# fails when a line count differs from python's or a digest from sha256sum's.
# Usage: [RUNS=n] bench/compare/files.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: files.sh BUILD_DIR}" && pwd)
[ -x "$build_dir/ziruzed" ] && [ -x "$build_dir/qarvic" ] ||
  { echo "files.sh: $build_dir/ziruzed or qarvic not built" >&2; exit 1; }
programs="$(cd "$(dirname "$0")/../files" && pwd)"
work=$(mktemp -d /tmp/qarvi-bench-files-XXXXXX)
trap 'rm -rf "$work"' EXIT
for name in lines digest; do
  "$build_dir/qarvic" build -o "$work/$name.qbc" "$programs/$name.qarvi" >/dev/null
done

/usr/bin/python3 - "$work" "$build_dir/ziruzed" "$programs" "${RUNS:-3}" <<'PY'
import os, random, subprocess, sys, time

work, ziruzed, programs, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
text = os.path.join(work, "bench.txt")

def make_text(mib):
    # One MiB of lines of 1 to 20 words, some with two-byte characters, repeated.
    rng = random.Random(5)
    words = ["alpha", "beta", "gamma", "d\u00e9lta", "epsilon", "zeta", "\u00ebta", "theta", "iota", "kappa"]
    block, size = [], 0
    while size < (1 << 20):
        line = (" ".join(rng.choice(words) for _ in range(rng.randint(1, 20))) + "\n").encode()
        block.append(line)
        size += len(line)
    block = b"".join(block)
    block = block[: block.rindex(b"\n", 0, 1 << 20) + 1]
    with open(text, "wb") as f:
        for _ in range(mib):
            f.write(block)

# The peak comes from /usr/bin/time: a child forked from this python process would report this
# process's own size as its peak whenever it stays smaller.
def run_once(command):
    peak_file = os.path.join(work, "peak")
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file, *command], cwd=work,
                          stdout=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"files.sh: {command[0]} failed")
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

failed = False
for mib in (256, 1024):
    make_text(mib)
    lines = best_of_turns([[ziruzed, "lines.qbc"], ["/usr/bin/python3", os.path.join(programs, "lines.py")]])
    digests = best_of_turns([[ziruzed, "digest.qbc"], ["/usr/bin/python3", os.path.join(programs, "digest.py")],
                             ["sha256sum", "bench.txt"]])
    os.remove(text)
    count = lines[1][2].split()
    reference = digests[2][2].split()[0]
    print(f"files: {mib} MiB of text, {count[0]} lines (best of {runs})")
    print(f"  {'':8} {'program':10} {'seconds':>8} {'peak MiB':>9} {'ours/this':>10}")
    for label, results, names in (("lines", lines, ["ziruzed", "python3"]),
                                  ("sha256", digests, ["ziruzed", "python3", "sha256sum"])):
        ours = results[0][0]
        for i, (name, (seconds, peak, _)) in enumerate(zip(names, results)):
            ratio = "" if i == 0 else f"{ours / seconds:10.2f}"
            print(f"  {label if i == 0 else '':8} {name:10} {seconds:8.2f} {peak:9.1f} {ratio}")
    if lines[0][2].split() != count:
        print(f"  line counts differ: ours {lines[0][2].strip()}, python3 {lines[1][2].strip()}")
        failed = True
    for name, (_, _, out) in zip(["ziruzed", "python3"], digests[:2]):
        if out.strip() != reference:
            print(f"  {name} digest {out.strip()} differs from sha256sum's {reference}")
            failed = True
sys.exit(1 if failed else 0)
PY
