#!/usr/bin/env bash
# PostgreSQL client work against a private cluster (tests/database/postgres_cluster.sh) over verified
# TLS: 10,000 round trips of SELECT 1, and one query of 100,000 rows read as MAP rows (Query) and as
# ARRAY rows (QueryTable), by ziruzed running bench/postgres/*.qarvi beside python3 with psycopg2
# running bench/postgres/*.py. Each program also runs with a count of 0, and the best time of that
# (start, connect, exit) is taken off the best of RUNS runs (default 3, the programs taking turns), so the
# figures are the work alone. Prints round trips per second and rows per second with the ratios
# ours / psycopg2 (above 1: ours is faster); fails when the two disagree on a result.
# Usage: [RUNS=n] bench/compare/postgres.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: postgres.sh BUILD_DIR}" && pwd)
[ -x "$build_dir/ziruzed" ] && [ -x "$build_dir/qarvic" ] ||
  { echo "postgres.sh: $build_dir/ziruzed or qarvic not built" >&2; exit 1; }
root="$(cd "$(dirname "$0")/.." && pwd)"
/usr/bin/python3 -c 'import psycopg2' 2>/dev/null ||
  { echo "postgres.sh: python3-psycopg2 is not installed (scripts/setup-deps.sh installs it)" >&2; exit 1; }
work=$(mktemp -d /tmp/qarvi-bench-postgres-XXXXXX)
cluster="$root/../tests/database/postgres_cluster.sh"
trap '"$cluster" stop "$work/cluster.info" >/dev/null; rm -rf "$work"' EXIT
"$cluster" start "$work/cluster.info" >/dev/null
value() { sed -n "s/^$1=//p" "$work/cluster.info"; }

# fill SOURCE OUTPUT NAME=VALUE...: the source with each @NAME@ replaced.
fill() {
  local source=$1 output=$2 pair
  shift 2
  cp "$source" "$output"
  for pair in "PORT=$(value port)" "DATABASE=$(value database)" "USER=$(value user)" \
              "PASSWORD=$(value password)" "CA=$(value dir)/tls/ca.crt" "$@"; do
    sed -i "s|@${pair%%=*}@|${pair#*=}|g" "$output"
  done
}

for count in 0 10000; do
  fill "$root/postgres/round_trips.qarvi" "$work/round_trips_$count.qarvi" "COUNT=$count"
  fill "$root/postgres/round_trips.py" "$work/round_trips_$count.py" "COUNT=$count"
done
for count in 0 100000; do
  fill "$root/postgres/rows.qarvi" "$work/maps_$count.qarvi" "COUNT=$count" "SHAPE=Query" "HEADER="
  fill "$root/postgres/rows.py" "$work/maps_$count.py" "COUNT=$count" "SHAPE=Query"
  fill "$root/postgres/rows.qarvi" "$work/arrays_$count.qarvi" "COUNT=$count" "SHAPE=QueryTable" "HEADER=, .F."
  fill "$root/postgres/rows.py" "$work/arrays_$count.py" "COUNT=$count" "SHAPE=QueryTable"
done
for source in "$work"/*.qarvi; do
  "$build_dir/qarvic" build -o "${source%.qarvi}.qbc" "$source" >/dev/null
done

/usr/bin/python3 - "$work" "$build_dir/ziruzed" "${RUNS:-3}" <<'PY'
import os, subprocess, sys, time

work, ziruzed, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def run_once(command):
    start = time.perf_counter()
    done = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"postgres.sh: {' '.join(command)} failed: {done.stderr.decode().strip()}")
    return elapsed, done.stdout.decode().strip()

def best(commands):
    results = [[float("inf"), ""] for _ in commands]
    for _ in range(runs):
        for i, command in enumerate(commands):
            elapsed, out = run_once(command)
            results[i] = [min(results[i][0], elapsed), out]
    return results

def programs(name, count):
    return [[ziruzed, os.path.join(work, f"{name}_{count}.qbc")],
            ["/usr/bin/python3", os.path.join(work, f"{name}_{count}.py")]]

failed = False
print(f"postgres: verified TLS on 127.0.0.1, best of {runs}, start-up and connection taken off")
print(f"  {'work':30} {'ziruzed /s':>12} {'psycopg2 /s':>12} {'ours/psycopg2':>14}")
for name, count, label in (("round_trips", 10000, "10,000 SELECT 1 round trips"),
                           ("maps", 100000, "100,000 rows as MAPs / dicts"),
                           ("arrays", 100000, "100,000 rows as ARRAYs / tuples")):
    base = best(programs(name, 0))
    full = best(programs(name, count))
    rates = [count / max(full[i][0] - base[i][0], 1e-9) for i in range(2)]
    print(f"  {label:30} {rates[0]:12.0f} {rates[1]:12.0f} {rates[0] / rates[1]:14.2f}")
    if full[0][1] != full[1][1]:
        print(f"  results differ: ziruzed {full[0][1]!r}, psycopg2 {full[1][1]!r}")
        failed = True
sys.exit(1 if failed else 0)
PY
