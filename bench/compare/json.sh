#!/usr/bin/env bash
# JSON encode and decode of a 10 MB document (bench_json) beside Python's json.dumps / json.loads on the
# same bytes, and decode of flat objects with 1k, 100k and 1M keys: the time per key stays flat when
# decoding is linear in the key count. Prints MB/s, ns per key and the ratios ours / Python.
# Usage: bench/compare/json.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
bench="$build_dir/bench/bench_json"
[ -x "$bench" ] || { echo "json.sh: $bench not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --write-document "$work/document.json"
ours=$("$bench" --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null)

/usr/bin/python3 - "$work/document.json" "$ours" <<'PY'
import json, sys, time

path, ours = sys.argv[1], json.loads(sys.argv[2])
results = {b["name"]: b for b in ours["benchmarks"]}
text = open(path, encoding="utf-8").read()
size_mb = len(text.encode()) / 1e6

def best_seconds(fn, runs=3):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best

value = json.loads(text)
py_decode = size_mb / best_seconds(lambda: json.loads(text))
py_encode = size_mb / best_seconds(lambda: json.dumps(value, separators=(",", ":"), ensure_ascii=False))
our_decode = results["BM_JsonDecodeDocument"]["bytes_per_second"] / 1e6
our_encode = results["BM_JsonEncodeDocument"]["bytes_per_second"] / 1e6
print("10 MB document       ours MB/s   python MB/s   ours/python time")
print("  decode            %9.1f   %11.1f   %8.2f" % (our_decode, py_decode, py_decode / our_decode))
print("  encode            %9.1f   %11.1f   %8.2f" % (our_encode, py_encode, py_encode / our_encode))

print("flat object          ours ns/key  python ns/key  ours/python")
for keys in (1000, 100000, 1000000):
    members = ",".join('"key%d":%d' % (i, i) for i in range(keys))
    document = "{" + members + "}"
    py_ns = best_seconds(lambda: json.loads(document)) / keys * 1e9
    mine = results["BM_JsonDecodeObject/%d" % keys]["ns_per_key"] * 1e9
    print("  %8d keys     %11.0f  %13.0f  %10.2f" % (keys, mine, py_ns, mine / py_ns))
PY
