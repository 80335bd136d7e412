#!/usr/bin/env bash
# Value construction and release, array append and map set/get at 10, 1,000 and 100,000 STRING keys:
# bench_value beside the same work in python3 (str, list, dict) and lua5.4 (strings, tables), in one
# run. Prints ns per operation and the ratios python/ours and lua/ours (above 1: we are faster), then
# how map set/get per operation changes from 10 to 100,000 keys (it must stay flat).
# Usage: bench/compare/values.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
bench="$build_dir/bench/bench_value"
[ -x "$bench" ] || { echo "values.sh: $bench not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }

ours=$("$bench" --benchmark_min_time=0.2 --benchmark_format=json 2>/dev/null)

lua=$(/usr/bin/lua5.4 - <<'LUA'
local function per_op(n, fn)
  local best = math.huge
  for _ = 1, 3 do
    local t0 = os.clock()
    fn(n)
    best = math.min(best, (os.clock() - t0) / n)
  end
  return best * 1e9
end
local base = "sixteen bytes!!!sixteen bytes!!!"
print("StringNew", per_op(2000000, function(n)
  local s
  for i = 1, n do s = string.sub(base, 1 + (i & 15), 16 + (i & 15)) end
end))
print("ArrayNew", per_op(2000000, function(n)
  local t
  for _ = 1, n do t = {} end
end))
print("ArrayAppend", per_op(4000000, function(n)
  local t = {}
  for i = 1, n do
    t[#t + 1] = i
    if i % 1000 == 0 then t = {} end
  end
end))
for _, size in ipairs({10, 1000, 100000}) do
  local keys, map = {}, {}
  for i = 1, size do keys[i] = "key" .. (i - 1); map[keys[i]] = 0 end
  print("MapSet/" .. size, per_op(2000000, function(n)
    local j = 1
    for i = 1, n do
      map[keys[j]] = i
      j = j + 1
      if j > size then j = 1 end
    end
  end))
  print("MapGet/" .. size, per_op(2000000, function(n)
    local j, v = 1, nil
    for _ = 1, n do
      v = map[keys[j]]
      j = j + 1
      if j > size then j = 1 end
    end
  end))
end
LUA
)

/usr/bin/python3 - "$ours" "$lua" <<'PY'
import json, sys, timeit

unit = {"ns": 1, "us": 1e3, "ms": 1e6}
ours = {b["name"].replace("BM_", ""): b["real_time"] * unit[b["time_unit"]]
        for b in json.loads(sys.argv[1])["benchmarks"]}
lua = {}
for line in sys.argv[2].splitlines():
    name, ns = line.split("\t")
    lua[name] = float(ns)

def per_op(stmt, setup, number):
    timer = timeit.Timer(stmt, setup)
    return min(timer.repeat(repeat=3, number=1)) / number * 1e9

N = 1000000
python = {
    "StringNew": per_op("for i in range(%d): s = b[i & 15:16 + (i & 15)].decode()" % N,
                        "b = b'sixteen bytes!!!sixteen bytes!!!'", N),
    "ArrayNew": per_op("for i in range(%d): a = []" % N, "", N),
    "ArrayAppend": per_op("a = []\nfor i in range(%d):\n a.append(i)\n if i %% 1000 == 999: a = []" % N, "", N),
}
for size in (10, 1000, 100000):
    setup = "keys = ['key%%d' %% i for i in range(%d)]\nm = dict.fromkeys(keys, 0)" % size
    python["MapSet/%d" % size] = per_op(
        "j = 0\nfor i in range(%d):\n m[keys[j]] = i\n j += 1\n if j == %d: j = 0" % (N, size), setup, N)
    python["MapGet/%d" % size] = per_op(
        "j = 0\nfor i in range(%d):\n v = m[keys[j]]\n j += 1\n if j == %d: j = 0" % (N, size), setup, N)

order = ["StringNew", "ArrayNew", "ArrayAppend"] + ["Map%s/%d" % (op, n) for op in ("Set", "Get")
                                                   for n in (10, 1000, 100000)]
print("%-16s %10s %10s %10s %10s %10s" % ("operation", "ours ns", "python ns", "lua ns", "py/ours", "lua/ours"))
for name in order:
    if name not in ours:
        sys.exit("values.sh: missing result for %s" % name)
    mine = ours[name]
    print("%-16s %10.1f %10.1f %10.1f %10.2f %10.2f" % (name, mine, python[name], lua[name],
                                                       python[name] / mine, lua[name] / mine))
for op in ("Set", "Get"):
    small, large = ours["Map%s/10" % op], ours["Map%s/100000" % op]
    print("map %s per operation, 100000 keys / 10 keys: %.2f" % (op.lower(), large / small))
PY
