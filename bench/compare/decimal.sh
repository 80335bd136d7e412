#!/usr/bin/env bash
# DECIMAL + * / % at 20, 100, 1000 and 4096 digits: bench_decimal beside Python's decimal module on the
# same operands (the recipe of bench/decimal_bench.cpp), in one run. Prints ns per operation and the
# ratio ours / Python (below 1 is faster than Python).
# Usage: bench/compare/decimal.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
bench="$build_dir/bench/bench_decimal"
[ -x "$bench" ] || { echo "decimal.sh: $bench not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }

ours=$("$bench" --benchmark_filter='BM_Decimal(Add|Mul|Div|Mod)/' --benchmark_min_time=0.1 \
  --benchmark_repetitions=5 --benchmark_format=json 2>/dev/null)

/usr/bin/python3 - "$ours" <<'PY'
import decimal, json, sys, timeit

# The best of the repetitions on both sides, so that load from elsewhere on the machine counts least.
ours = {}
for b in json.loads(sys.argv[1])["benchmarks"]:
    if b.get("run_type") == "aggregate":
        continue
    ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    name = b.get("run_name", b["name"])
    ours[name] = min(ns, ours.get(name, ns))

def digits(count, salt):
    text = "".join(chr(48 + (i * 7 + salt) % 10) for i in range(count))
    return ("1" + text[1:]) if text[0] == "0" else text

def python_ns(op, n):
    ctx = decimal.Context(prec=n + 40, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)
    add_n = 4095 if n == 4096 else n
    if op == "Add":
        a, b = decimal.Decimal(digits(add_n, 3)), decimal.Decimal(digits(add_n, 8))
        fn = lambda: ctx.add(a, b)
    elif op == "Mul":
        a, b = decimal.Decimal(digits(n // 2, 3)), decimal.Decimal(digits(n // 2, 8))
        fn = lambda: ctx.multiply(a, b)
    elif op == "Mod":
        a, b = decimal.Decimal(digits(add_n, 3)), decimal.Decimal(digits(n // 2, 8))
        fn = lambda: ctx.remainder(a, b)
    else:
        # 18 places, half away from zero, as our division gives them.
        a, b = decimal.Decimal(digits(n - 18, 3)), decimal.Decimal(digits(n // 2, 8))
        places = decimal.Decimal(1).scaleb(-18)
        fn = lambda: ctx.divide(a, b).quantize(places, rounding=decimal.ROUND_HALF_UP, context=ctx)
    timer = timeit.Timer(fn)
    count, _ = timer.autorange()
    best = min(timer.repeat(repeat=5, number=count)) / count
    return best * 1e9

print("%-6s %6s %14s %14s %10s" % ("op", "digits", "ours ns", "python ns", "ours/py"))
worst = 0.0
for op in ("Add", "Mul", "Div", "Mod"):
    for n in (20, 100, 1000, 4096):
        mine = ours.get("BM_Decimal%s/%d" % (op, n))
        if mine is None:
            sys.exit("decimal.sh: missing result for %s/%d" % (op, n))
        theirs = python_ns(op, n)
        worst = max(worst, mine / theirs)
        print("%-6s %6d %14.0f %14.0f %10.2f" % (op, n, mine, theirs, mine / theirs))
print("worst ratio ours/python: %.2f" % worst)
PY
