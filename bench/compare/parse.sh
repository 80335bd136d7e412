#!/usr/bin/env bash
# Lexing + parsing speed of one generated program written three ways: our front end
# (bench_parse), luac5.4 -p and python3's compile(). Prints MB/s and the ratios.
# Usage: bench/compare/parse.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
bench="$build_dir/bench/bench_parse"
[ -x "$bench" ] || { echo "parse.sh: $bench not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The same routines in each language, about 8 MB each.
/usr/bin/python3 - "$work" <<'PY'
import sys
out = sys.argv[1]
target = 8 * 1024 * 1024
def qarvi(i):
    return (f"FUNCTION Work{i}(a, b, items)\n  LOCAL total\n  total = a * 2 + b - (a % 7) / 3\n"
            f"  IF total > 100 AND b <> 0\n    total = total - 100\n  ELSE\n    total = total + 1\n  ENDIF\n"
            f"  FOR i = 1 TO 10 STEP 2\n    total = total + items[i] * i\n  NEXT\n"
            f"  DO WHILE total > 10\n    total = Sum(total, -1)\n  ENDDO\n"
            f"  m = {{\"key\": [1, 2, 3], \"n\": {i}}}\n  RETURN total\nENDFUNC\n")
def lua(i):
    return (f"function Work{i}(a, b, items)\n  local total\n  total = a * 2 + b - (a % 7) / 3\n"
            f"  if total > 100 and b ~= 0 then\n    total = total - 100\n  else\n    total = total + 1\n  end\n"
            f"  for i = 1, 10, 2 do\n    total = total + items[i] * i\n  end\n"
            f"  while total > 10 do\n    total = Sum(total, -1)\n  end\n"
            f"  local m = {{key = {{1, 2, 3}}, n = {i}}}\n  return total\nend\n")
def python(i):
    return (f"def Work{i}(a, b, items):\n  total = None\n  total = a * 2 + b - (a % 7) / 3\n"
            f"  if total > 100 and b != 0:\n    total = total - 100\n  else:\n    total = total + 1\n"
            f"  for i in range(1, 10, 2):\n    total = total + items[i] * i\n"
            f"  while total > 10:\n    total = Sum(total, -1)\n"
            f"  m = {{\"key\": [1, 2, 3], \"n\": {i}}}\n  return total\n")
for name, make in (("src.qarvi", qarvi), ("src.lua", lua), ("src.py", python)):
    parts, size, i = [], 0, 0
    while size < target:
        text = make(i)
        parts.append(text)
        size += len(text)
        i += 1
    with open(f"{out}/{name}", "w") as f:
        f.write("".join(parts))
PY

ours=$(QARVI_PARSE_BENCH_SOURCE="$work/src.qarvi" "$bench" --benchmark_filter='BM_LexParse|BM_Lex$' \
  --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null)

/usr/bin/python3 - "$work" "$ours" <<'PY'
import json, os, subprocess, sys, time
work, ours = sys.argv[1], json.loads(sys.argv[2])
mb = lambda path: os.path.getsize(path) / 1e6
rates = {b["name"]: b["bytes_per_second"] / 1e6 for b in ours["benchmarks"]}
errors = [b.get("errors", 0) for b in ours["benchmarks"] if b["name"] == "BM_LexParse"]
if errors and errors[0]:
    sys.exit("parse.sh: the generated source has syntax errors")

def best_of(runs, fn):
    return min(fn() for _ in range(runs))

def luac():
    start = time.perf_counter()
    subprocess.run(["luac5.4", "-p", f"{work}/src.lua"], check=True)
    return time.perf_counter() - start

def luac_startup():
    empty = f"{work}/empty.lua"
    open(empty, "w").close()
    start = time.perf_counter()
    subprocess.run(["luac5.4", "-p", empty], check=True)
    return time.perf_counter() - start

def python_compile():
    source = open(f"{work}/src.py").read()
    start = time.perf_counter()
    compile(source, "src.py", "exec")
    return time.perf_counter() - start

lua_rate = mb(f"{work}/src.lua") / max(best_of(5, luac) - best_of(5, luac_startup), 1e-9)
py_rate = mb(f"{work}/src.py") / best_of(3, python_compile)
lex, parse = rates["BM_Lex"], rates["BM_LexParse"]
print(f"source sizes: qarvi {mb(work + '/src.qarvi'):.1f} MB, lua {mb(work + '/src.lua'):.1f} MB, "
      f"python {mb(work + '/src.py'):.1f} MB")
print(f"ours lex only          {lex:8.1f} MB/s")
print(f"ours lex + parse       {parse:8.1f} MB/s")
print(f"luac5.4 -p             {lua_rate:8.1f} MB/s  (parse + code generation, start-up subtracted)")
print(f"python3 compile()      {py_rate:8.1f} MB/s  (parse + code generation)")
print(f"ratio ours/luac5.4     {parse / lua_rate:8.2f}")
print(f"ratio ours/python3     {parse / py_rate:8.2f}")
PY
