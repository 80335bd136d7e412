#!/usr/bin/env bash
# The cycle collector beside python3's gc.collect() on comparable heaps (a root list holding N-1
# one-element lists), in one run: a collection over 10k, 100k and 1M live containers, freeing 100k
# containers in two-element cycles, and allocating one-element containers next to 1k and 1M live ones
# (ours with a safe-point collection check after each allocation, python with its default gc).
# Prints milliseconds (ns for allocation) and the ratio python/ours (above 1: we are faster).
# Usage: bench/compare/collector.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
bench="$build_dir/bench/bench_collector"
[ -x "$bench" ] || { echo "collector.sh: $bench not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }

ours=$("$bench" --benchmark_min_time=0.2 --benchmark_format=json 2>/dev/null)

/usr/bin/python3 - "$ours" <<'PY'
import gc, json, sys, time

unit = {"ns": 1, "us": 1e3, "ms": 1e6}
ours = {b["name"].replace("BM_", ""): b["real_time"] * unit[b["time_unit"]]
        for b in json.loads(sys.argv[1])["benchmarks"]}

def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times) * 1e9

python = {}
for n in (10000, 100000, 1000000):
    root = [[i] for i in range(1, n)]
    gc.collect()
    python["CollectLive/%d" % n] = best(gc.collect)
    del root
    gc.collect()

def garbage_round():
    gc.disable()
    for _ in range(50000):
        a = []
        b = [a]
        a.append(b)
    gc.enable()
    t0 = time.perf_counter()
    gc.collect()
    return time.perf_counter() - t0
python["CollectGarbage/100000"] = min(garbage_round() for _ in range(5)) * 1e9

for n in (1000, 1000000):
    root = [[i] for i in range(1, n)]
    count = 2000000
    def allocate():
        for _ in range(count):
            a = [1]
            del a
    python["AllocateWithLiveHeap/%d" % n] = best(allocate, 3) / count
    del root
    gc.collect()

print("%-28s %14s %14s %9s" % ("work", "ours", "python3", "py/ours"))
for name in ["CollectLive/10000", "CollectLive/100000", "CollectLive/1000000", "CollectGarbage/100000",
             "AllocateWithLiveHeap/1000", "AllocateWithLiveHeap/1000000"]:
    key = next((k for k in ours if k.startswith(name)), None)
    if key is None:
        sys.exit("collector.sh: missing result for %s" % name)
    mine, theirs = ours[key], python[name]
    scale, label = (1, "ns") if name.startswith("Allocate") else (1e6, "ms")
    print("%-28s %11.3f %s %11.3f %s %9.2f" % (name, mine / scale, label, theirs / scale, label, theirs / mine))
PY
