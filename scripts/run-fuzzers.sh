#!/usr/bin/env bash
# Runs every libFuzzer target in BUILD_DIR for SECONDS each, starting from its seed corpus in
# fuzz/corpus/<name>/ when there is one, with the extra flags of fuzz/<name>.options (one line) when
# there are any. Targets run side by side, FUZZ_JOBS at a time (default half the CPUs, at least one:
# each target is single-threaded and nothing else runs beside them). Every fuzz/<name>_fuzz.cpp must
# have been built as fuzz_<name>: a missing target fails the run before any runs, as does any crash,
# leak or time-out.
set -euo pipefail
build_dir=${1:?build dir}
seconds=${2:-30}
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
shopt -s nullglob
sources=(fuzz/*_fuzz.cpp)
if [ ${#sources[@]} -eq 0 ]; then
  echo "fuzz: no fuzz/*_fuzz.cpp sources (run from the source root)"
  exit 1
fi
targets=()
missing=0
for source in "${sources[@]}"; do
  name=$(basename "$source" _fuzz.cpp)
  target="$build_dir/fuzz/fuzz_$name"
  if [ -x "$target" ]; then
    targets+=("$target")
  else
    echo "fuzz: target fuzz_$name of $source is not built in $build_dir/fuzz"
    missing=$((missing + 1))
  fi
done
if [ "$missing" -gt 0 ]; then
  echo "fuzz: $missing of ${#sources[@]} targets missing"
  exit 1
fi

# One target's run; its log is shown when it fails.
run_target() {
  local target=$1 name work
  name=$(basename "$target"); name=${name#fuzz_}
  work="$build_dir/fuzz-work/$name"
  mkdir -p "$work/corpus"
  local seeds=() flags=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  if [ -f "fuzz/$name.options" ]; then read -r -a flags < "fuzz/$name.options" || true; fi
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 "${flags[@]}" \
       -artifact_prefix="$work/" "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzz: $name passed ${seconds}s"
  else
    echo "fuzz: $name FAILED (log: $work/log)"
    tail -n 40 "$work/log"
    return 1
  fi
}

status=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
