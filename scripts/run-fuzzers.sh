#!/usr/bin/env bash
# Runs every libFuzzer target in BUILD_DIR for SECONDS each, starting from its seed corpus in
# fuzz/corpus/<name>/ when there is one, with the extra flags of fuzz/<name>.options (one line) when
# there are any. Any crash, leak or time-out fails the run.
set -euo pipefail
build_dir=${1:?build dir}
seconds=${2:-30}
shopt -s nullglob
status=0
targets=("$build_dir"/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets built"
  exit 0
fi
for target in "${targets[@]}"; do
  [ -x "$target" ] || continue
  name=$(basename "$target"); name=${name#fuzz_}
  work="$build_dir/fuzz-work/$name"
  mkdir -p "$work/corpus"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  flags=()
  if [ -f "fuzz/$name.options" ]; then read -r -a flags < "fuzz/$name.options" || true; fi
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 "${flags[@]}" \
       -artifact_prefix="$work/" "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzz: $name FAILED (log: $work/log)"
    tail -n 40 "$work/log"
    status=1
  fi
done
exit $status
