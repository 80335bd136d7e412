#!/usr/bin/env bash
# Runs every component benchmark of BUILD_DIR, then every comparison script in bench/compare/, which
# time the same work in ziruzed, python3 and lua5.4 in this one invocation and print the ratios.
set -uo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
cd "$(dirname "$0")"
shopt -s nullglob
status=0
for b in "$build_dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 || status=1
done
for s in compare/*.sh; do
  echo "== $s"
  bash "$s" "$build_dir" || status=1
done
exit $status
