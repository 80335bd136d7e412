#!/usr/bin/env bash
# The task pool beside python3 in one run: spawn+await of an empty task from a thread outside the pool
# (one at a time, and batches of 64) against concurrent.futures.ThreadPoolExecutor with the same four
# workers, and the round trip of a message between that thread and a pool task through two CHANNELs of
# capacity 1 against two queue.Queue objects of size 1 between two threads (a number, and a list of 64
# numbers). Our messages are deep copies between two runtimes; python's are references. Then ten
# thousand tasks waiting at once in CHANNELRECEIVE on one CHANNEL, each in a runtime of its own, until
# the caller sends them their messages: the time of the whole and the peak resident memory, measured in
# a process of their own (whole programs of tasks beside python3 and lua5.4: task_programs.sh). Lua
# has no threads and is left out.
# Prints nanoseconds per task or round trip, the ratio python/ours (above 1: we are faster) and peak
# resident memory.
# Usage: bench/compare/tasks.sh BUILD_DIR   (a build configured with -DQARVI_BENCH=ON)
set -euo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
bench="$build_dir/bench/bench_task_pool"
[ -x "$bench" ] || { echo "tasks.sh: $bench not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }

ours=$(QARVI_TASK_WORKERS=4 "$bench" --benchmark_filter='SpawnAwait|ChannelPingPong' --benchmark_min_time=0.5 \
  --benchmark_format=json 2>/dev/null)
waiting=$(QARVI_TASK_WORKERS=4 "$bench" --benchmark_filter=WaitingTasks --benchmark_format=json 2>/dev/null)

/usr/bin/python3 - "$ours" "$waiting" <<'PY'
import json, queue, resource, sys, threading, time
from concurrent.futures import ThreadPoolExecutor

ours = {}
peak = 0
for b in json.loads(sys.argv[1])["benchmarks"]:
    name = b["name"].replace("BM_", "").replace("/real_time", "")
    ours[name] = 1e9 / b["items_per_second"]
    peak = max(peak, b.get("peak_rss_kb", 0))

def per_item(run, count, repeat=3):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        run(count)
        elapsed = (time.perf_counter() - start) * 1e9 / count
        best = elapsed if best is None or elapsed < best else best
    return best

def nothing():
    pass

python = {}
with ThreadPoolExecutor(max_workers=4) as executor:
    for batch in (1, 64):
        def spawn_await(count, batch=batch):
            for _ in range(count // batch):
                futures = [executor.submit(nothing) for _ in range(batch)]
                for future in futures:
                    future.result()
        python["SpawnAwait/%d" % batch] = per_item(spawn_await, 20000 if batch == 1 else 64 * 400)

for size in (1, 64):
    message = 7 if size == 1 else list(range(size))
    to_task, to_caller = queue.Queue(1), queue.Queue(1)
    def echo():
        while True:
            item = to_task.get()
            if item is None:
                return
            to_caller.put(item)
    worker = threading.Thread(target=echo)
    worker.start()
    def ping_pong(count):
        for _ in range(count):
            to_task.put(message)
            to_caller.get()
    python["ChannelPingPong/%d" % size] = per_item(ping_pong, 20000)
    to_task.put(None)
    worker.join()

labels = {
    "SpawnAwait/1": "spawn+await, one at a time",
    "SpawnAwait/64": "spawn+await, batches of 64",
    "ChannelPingPong/1": "ping-pong, one number",
    "ChannelPingPong/64": "ping-pong, 64 numbers",
}
print("tasks (ns per task or round trip; python3: ThreadPoolExecutor(4) and queue.Queue):")
print(f"  {'':30} {'ziruzed':>10} {'python3':>10} {'python/ours':>12}")
for key, label in labels.items():
    print(f"  {label:30} {ours[key]:10.0f} {python[key]:10.0f} {python[key] / ours[key]:12.2f}")
python_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"  peak resident memory (KiB): ziruzed {peak:.0f}, python3 {python_peak}")
waiting = json.loads(sys.argv[2])["benchmarks"][0]
print(f"  10,000 tasks waiting at once on one CHANNEL: {waiting['real_time']:.0f} ms,"
      f" peak resident memory {waiting['peak_rss_kb'] / 1024:.1f} MiB")
PY
