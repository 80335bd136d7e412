#!/usr/bin/env bash
# SUM, MEAN, MEDIAN, STDDEV, PERCENTILE (90) and RANGE over 1,000,000 and 10,000,000 NUMBERs: the
# built-ins (bench_statistics, called as the dispatcher calls them) beside Python's statistics module
# (mean, median, pstdev, quantiles) and plain numpy-free Python (math.fsum, sorted, two-pass variance,
# max - min) on the same data (the recipe of bench/statistics_bench.cpp), in one run.
#
# Time is per call. Peak memory is the whole process that holds the data and makes one call: for us a
# Qarvi program (compiled here by qarvic, its elements from a recipe of its own) that builds the array
# and calls the built-in, for Python a process that builds the list, forked once per call so that it
# starts from the same data. The "data
# only" row is the process that builds the data and makes no call. Prints the ratios Python / ours
# (above 1: we are faster). Python's statistics has no sum and no range; those cells show "-".
# Usage: [RUNS=n] bench/compare/statistics.sh BUILD_DIR   (RUNS: Python's best of n calls, default 3)
set -euo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
bench="$build_dir/bench/bench_statistics"
[ -x "$bench" ] && [ -x "$build_dir/ziruzed" ] && [ -x "$build_dir/qarvic" ] ||
  { echo "statistics.sh: $bench, ziruzed or qarvic not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }

ours=$("$bench" --benchmark_filter='Number/' --benchmark_min_time=0.2 --benchmark_repetitions=3 \
  --benchmark_format=json 2>/dev/null)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

RUNS=${RUNS:-3} /usr/bin/python3 - "$ours" "$build_dir" "$work" <<'PY'
import json, math, os, resource, statistics, subprocess, sys, time

ours_json, build_dir, work = sys.argv[1:4]
runs = int(os.environ["RUNS"])
sizes = (1_000_000, 10_000_000)
ops = ("Sum", "Mean", "Median", "Stddev", "Percentile90", "Range")

ours = {}
for b in json.loads(ours_json)["benchmarks"]:
    if b.get("run_type") == "aggregate":
        continue
    ms = b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[b["time_unit"]]
    name = b.get("run_name", b["name"])
    ours[name] = min(ms, ours.get(name, ms))


def data(n):
    """The NUMBERs of bench/statistics_bench.cpp."""
    state, values = 1, []
    for _ in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        values.append(-1000.0 + 2000.0 * (state >> 11) * 2.0**-53)
    return values


def plain_median(v):
    s = sorted(v)
    h = len(s) // 2
    return s[h] if len(s) % 2 else s[h - 1] / 2 + s[h] / 2


def plain_stddev(v):
    m = math.fsum(v) / len(v)
    return math.sqrt(math.fsum((x - m) ** 2 for x in v) / len(v))


def plain_percentile(v, p):
    s = sorted(v)
    rank = p / 100 * (len(s) - 1)
    lo, hi = math.floor(rank), math.ceil(rank)
    return s[lo] + (rank - lo) * (s[hi] - s[lo])


python_ops = {
    "statistics": {"Mean": statistics.mean, "Median": statistics.median, "Stddev": statistics.pstdev,
                   "Percentile90": lambda v: statistics.quantiles(v, n=10, method="inclusive")[8]},
    "plain": {"Sum": math.fsum, "Mean": lambda v: math.fsum(v) / len(v), "Median": plain_median,
              "Stddev": plain_stddev, "Percentile90": lambda v: plain_percentile(v, 90),
              "Range": lambda v: max(v) - min(v)},
}


def peak_mb(usage):
    return usage.ru_maxrss / 1024.0


def python_call(values, function):
    """Best time of `runs` calls (ms) and the peak memory of a process that holds the data and calls."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        best = float("inf")
        for _ in range(runs):
            start = time.perf_counter()
            function(values)
            best = min(best, (time.perf_counter() - start) * 1e3)
        os.write(write, repr(best).encode())
        os._exit(0)
    os.close(write)
    best = float(os.read(read, 64).decode())
    os.close(read)
    _, _, usage = os.wait4(pid, 0)
    return best, peak_mb(usage)


def qarvi_program(n, op):
    """A program that builds the data (the same count, its own values) and makes one call of `op`."""
    call = {"Sum": "SUM(v)", "Mean": "MEAN(v)", "Median": "MEDIAN(v)", "Stddev": "STDDEV(v)",
            "Percentile90": "PERCENTILE(v, 90)", "Range": "RANGE(v)", "Data": "LEN(v)"}[op]
    source = os.path.join(work, "%s_%d.qarvi" % (op, n))
    with open(source, "w") as out:
        out.write("FUNCTION Main()\n  LOCAL v, i\n  v = []\n  FOR i = 1 TO %d\n" % n)
        out.write("    AADD(v, ((i * 7919) % 1000003 - 500001) / 500.0)\n  NEXT\n")
        out.write("  ? %s\n  RETURN 0\nENDFUNC\n" % call)
    module = source[:-6] + ".qbc"
    subprocess.run([os.path.join(build_dir, "qarvic"), "build", "-o", module, source], check=True,
                   stdout=subprocess.DEVNULL)
    return module


def ours_peak(n, op):
    process = subprocess.Popen([os.path.join(build_dir, "ziruzed"), qarvi_program(n, op)],
                               stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit("statistics.sh: the %s program failed" % op)
    return peak_mb(usage)


def cell(value, width, digits=1):
    return ("%*.*f" % (width, digits, value)) if value is not None else "%*s" % (width, "-")


# Our processes first, while this one is small: a child inherits the peak of the process it forks from.
ours_peaks = {(n, op): ours_peak(n, op) for n in sizes for op in ("Data",) + ops}

print("%-13s %10s %9s %11s %9s %8s %8s %9s %9s %9s" % (
    "call", "elements", "ours ms", "stat. ms", "plain ms", "stat/us", "plain/us", "ours MB", "stat. MB",
    "plain MB"))
for n in sizes:
    values = data(n)
    data_peak = peak_mb(resource.getrusage(resource.RUSAGE_SELF))
    print("%-13s %10d %9s %11s %9s %8s %8s %9.0f %9.0f %9.0f" % (
        "data only", n, "", "", "", "", "", ours_peaks[(n, "Data")], data_peak, data_peak))
    for op in ops:
        mine = ours.get("BM_%sNumber/%d" % (op, n))
        if mine is None:
            sys.exit("statistics.sh: missing result for %s/%d" % (op, n))
        results = {}
        for flavour in ("statistics", "plain"):
            function = python_ops[flavour].get(op)
            results[flavour] = python_call(values, function) if function else (None, None)
        (stat_ms, stat_mb), (plain_ms, plain_mb) = results["statistics"], results["plain"]
        print("%-13s %10d %9.1f %11s %9s %8s %8s %9.0f %9s %9s" % (
            op, n, mine, cell(stat_ms, 11), cell(plain_ms, 9),
            cell(stat_ms / mine if stat_ms else None, 8), cell(plain_ms / mine if plain_ms else None, 8),
            ours_peaks[(n, op)], cell(stat_mb, 9, 0), cell(plain_mb, 9, 0)))
    del values
PY
