#!/usr/bin/env bash
# FIND and the REGEX built-ins over a 16 MiB and a 64 MiB text file of log lines (made in /tmp for the
# run, one at a time, and deleted after it):
# - FIND ... ALL LINES WHERE CONTAINS "ERROR" COUNT TO (bench/regex/count_lines.qarvi) beside grep -c
#   and python3 (count_lines.py);
# - REGEXFINDALL of \bid-\d{5}\b over the file read whole (match_all.qarvi) and FIND ... ALL MATCHES
#   ... COUNT TO with the same pattern (count_matches.qarvi) beside pcre2grep -o (its matches counted
#   by wc -l) and python3 (match_all.py).
# Prints the best wall time of RUNS runs (default 3, the programs taking turns), the peak resident
# memory of each process and the ratios ours / theirs; fails when a count differs from grep's or
# pcre2grep's.
# Usage: [RUNS=n] bench/compare/regex.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: regex.sh BUILD_DIR}" && pwd)
[ -x "$build_dir/ziruzed" ] && [ -x "$build_dir/qarvic" ] ||
  { echo "regex.sh: $build_dir/ziruzed or qarvic not built" >&2; exit 1; }
command -v pcre2grep >/dev/null || { echo "regex.sh: pcre2grep missing (scripts/setup-deps.sh)" >&2; exit 1; }
programs="$(cd "$(dirname "$0")/../regex" && pwd)"
work=$(mktemp -d /tmp/qarvi-bench-regex-XXXXXX)
trap 'rm -rf "$work"' EXIT
for name in count_lines match_all count_matches; do
  "$build_dir/qarvic" build -o "$work/$name.qbc" "$programs/$name.qarvi" >/dev/null
done

/usr/bin/python3 - "$work" "$build_dir/ziruzed" "$programs" "${RUNS:-3}" <<'PY'
import os, random, subprocess, sys, time

work, ziruzed, programs, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
text = os.path.join(work, "bench.txt")

def make_text(mib):
    # One MiB of log lines of 3 to 16 words, some with two-byte characters, one in twelve an ERROR and
    # about one identifier id-NNNNN per kilobyte; the MiB repeated, the file cut at a line end.
    rng = random.Random(7)
    words = ["disk", "r\u00e9seau", "cache", "request", "z\u00fcrich", "retry", "timeout", "user", "queue",
             "worker", "id-x", "ide-12345"]
    levels = ["INFO", "WARN", "DEBUG", "INFO", "INFO", "WARN", "INFO", "DEBUG", "INFO", "INFO", "WARN", "ERROR"]
    block, size = [], 0
    while size < (1 << 20):
        parts = [f"2024-01-{rng.randint(1, 28):02d}", rng.choice(levels)]
        for _ in range(rng.randint(3, 16)):
            parts.append(f"id-{rng.randint(10000, 99999)}" if rng.random() < 0.008 else rng.choice(words))
        line = (" ".join(parts) + "\n").encode()
        block.append(line)
        size += len(line)
    block = b"".join(block)
    block = block[: block.rindex(b"\n", 0, 1 << 20) + 1]
    with open(text, "wb") as f:
        for _ in range(mib):
            f.write(block)

# The peak comes from /usr/bin/time: a child forked from this python process would report this
# process's own size as its peak whenever it stays smaller.
def run_once(command, shell=False):
    peak_file = os.path.join(work, "peak")
    timed = ["/usr/bin/time", "-f", "%M", "-o", peak_file]
    timed += ["/bin/sh", "-c", command] if shell else command
    start = time.perf_counter()
    done = subprocess.run(timed, cwd=work, stdout=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    if done.returncode not in (0, 1):  # grep answers 1 when nothing matched
        sys.exit(f"regex.sh: {command} failed")
    with open(peak_file) as f:
        peak = int(f.read().split()[-1]) / 1024.0
    return elapsed, peak, done.stdout.decode().strip()

def best_of_turns(commands):
    best = [[float("inf"), 0.0, ""] for _ in commands]
    for _ in range(runs):
        for i, (command, shell) in enumerate(commands):
            elapsed, peak, out = run_once(command, shell)
            best[i] = [min(best[i][0], elapsed), max(best[i][1], peak), out]
    return best

def table(label, names, results):
    ours = results[0][0]
    for i, (name, (seconds, peak, _)) in enumerate(zip(names, results)):
        ratio = "" if i == 0 else f"{ours / seconds:10.2f}"
        print(f"  {label if i == 0 else '':12} {name:22} {seconds:8.3f} {peak:9.1f} {ratio}")

python = "/usr/bin/python3"
pattern = r"(*UCP)\bid-\d{5}\b"
failed = False
for mib in (16, 64):
    make_text(mib)
    lines = best_of_turns([([ziruzed, "count_lines.qbc"], False), (["grep", "-c", "ERROR", "bench.txt"], False),
                           ([python, os.path.join(programs, "count_lines.py")], False)])
    matches = best_of_turns([([ziruzed, "match_all.qbc"], False), ([ziruzed, "count_matches.qbc"], False),
                             (f"pcre2grep -u -o '{pattern}' bench.txt | wc -l", True),
                             ([python, os.path.join(programs, "match_all.py")], False)])
    os.remove(text)
    print(f"regex: {mib} MiB of log lines, {lines[1][2]} with ERROR, {matches[2][2]} identifiers (best of {runs})")
    print(f"  {'':12} {'program':22} {'seconds':>8} {'peak MiB':>9} {'ours/this':>10}")
    table("count lines", ["ziruzed FIND COUNT", "grep -c", "python3"], lines)
    table("match all", ["ziruzed REGEXFINDALL", "ziruzed FIND MATCHES", "pcre2grep -o", "python3"], matches)
    for name, (_, _, out) in zip(["ziruzed FIND COUNT", "python3"], [lines[0], lines[2]]):
        if out != lines[1][2]:
            print(f"  {name} counted {out} lines, grep {lines[1][2]}")
            failed = True
    for name, (_, _, out) in zip(["REGEXFINDALL", "FIND MATCHES", "python3"], [matches[0], matches[1], matches[3]]):
        if out != matches[2][2]:
            print(f"  {name} found {out} identifiers, pcre2grep {matches[2][2]}")
            failed = True
sys.exit(1 if failed else 0)
PY
