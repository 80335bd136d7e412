#!/usr/bin/env bash
# Front-end speed on one generated program written three ways: our lexer + parser (bench_parse) and
# lexer + parser + semantic analysis (bench_semantic), luac5.4 -p and python3's compile(), which both
# resolve names and generate code. Prints MB/s and the ratios.
# Usage: bench/compare/front_end.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
for bench in bench_parse bench_semantic; do
  [ -x "$build_dir/bench/$bench" ] || { echo "front_end.sh: $bench not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The same routines in each language, about 8 MB each; the Qarvi one analyses without errors.
/usr/bin/python3 - "$work" <<'PY'
import sys
out = sys.argv[1]
target = 8 * 1024 * 1024
def qarvi(i):
    return (f"FUNCTION Work{i}(a, b, items)\n  LOCAL total, i, m\n  total = a * 2 + b - (a % 7) / 3\n"
            f"  IF total > 100 AND b <> 0\n    total = total - 100\n  ELSE\n    total = total + 1\n  ENDIF\n"
            f"  FOR i = 1 TO 10 STEP 2\n    total = total + items[i] * i\n  NEXT\n"
            f"  DO WHILE total > 10\n    total = Combine(total, -1)\n  ENDDO\n"
            f"  m = {{\"key\": [1, 2, 3], \"n\": {i}}}\n  RETURN total\nENDFUNC\n")
def lua(i):
    return (f"function Work{i}(a, b, items)\n  local total\n  total = a * 2 + b - (a % 7) / 3\n"
            f"  if total > 100 and b ~= 0 then\n    total = total - 100\n  else\n    total = total + 1\n  end\n"
            f"  for i = 1, 10, 2 do\n    total = total + items[i] * i\n  end\n"
            f"  while total > 10 do\n    total = Combine(total, -1)\n  end\n"
            f"  local m = {{key = {{1, 2, 3}}, n = {i}}}\n  return total\nend\n")
def python(i):
    return (f"def Work{i}(a, b, items):\n  total = None\n  total = a * 2 + b - (a % 7) / 3\n"
            f"  if total > 100 and b != 0:\n    total = total - 100\n  else:\n    total = total + 1\n"
            f"  for i in range(1, 10, 2):\n    total = total + items[i] * i\n"
            f"  while total > 10:\n    total = Combine(total, -1)\n"
            f"  m = {{\"key\": [1, 2, 3], \"n\": {i}}}\n  return total\n")
heads = {"src.qarvi": "FUNCTION Combine(a, b)\n  RETURN a + b\nENDFUNC\n", "src.lua": "", "src.py": ""}
for name, make in (("src.qarvi", qarvi), ("src.lua", lua), ("src.py", python)):
    parts, size, i = [heads[name]], 0, 0
    while size < target:
        text = make(i)
        parts.append(text)
        size += len(text)
        i += 1
    with open(f"{out}/{name}", "w") as f:
        f.write("".join(parts))
PY

parse=$(QARVI_PARSE_BENCH_SOURCE="$work/src.qarvi" "$build_dir/bench/bench_parse" \
  --benchmark_filter='BM_LexParse|BM_Lex$' --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null)
semantic=$(QARVI_SEMANTIC_BENCH_SOURCE="$work/src.qarvi" "$build_dir/bench/bench_semantic" \
  --benchmark_filter='BM_LexParseAnalyze|BM_Analyze$' --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null)

/usr/bin/python3 - "$work" "$parse" "$semantic" <<'PY'
import json, os, subprocess, sys, time
work = sys.argv[1]
runs = [json.loads(text) for text in sys.argv[2:]]
mb = lambda path: os.path.getsize(path) / 1e6
rates = {b["name"]: b["bytes_per_second"] / 1e6 for run in runs for b in run["benchmarks"]}
if any(b.get("errors", 0) for run in runs for b in run["benchmarks"]):
    sys.exit("front_end.sh: the generated source does not parse and analyse cleanly")

def best_of(count, fn):
    return min(fn() for _ in range(count))

def luac(path):
    start = time.perf_counter()
    subprocess.run(["luac5.4", "-p", path], check=True)
    return time.perf_counter() - start

def python_compile():
    source = open(f"{work}/src.py").read()
    start = time.perf_counter()
    compile(source, "src.py", "exec")
    return time.perf_counter() - start

open(f"{work}/empty.lua", "w").close()
lua_time = best_of(5, lambda: luac(f"{work}/src.lua")) - best_of(5, lambda: luac(f"{work}/empty.lua"))
lua_rate = mb(f"{work}/src.lua") / max(lua_time, 1e-9)
py_rate = mb(f"{work}/src.py") / best_of(3, python_compile)
print(f"source sizes: qarvi {mb(work + '/src.qarvi'):.1f} MB, lua {mb(work + '/src.lua'):.1f} MB, "
      f"python {mb(work + '/src.py'):.1f} MB")
rows = [("ours lex only", rates["BM_Lex"]), ("ours lex + parse", rates["BM_LexParse"]),
        ("ours analysis only", rates["BM_Analyze"]), ("ours lex + parse + model", rates["BM_LexParseAnalyze"])]
for label, rate in rows:
    print(f"{label:26s}{rate:8.1f} MB/s   ours/luac5.4 {rate / lua_rate:5.2f}   ours/python3 {rate / py_rate:5.2f}")
print(f"{'luac5.4 -p':26s}{lua_rate:8.1f} MB/s   (parse + code generation, start-up subtracted)")
print(f"{'python3 compile()':26s}{py_rate:8.1f} MB/s   (parse + symbol tables + code generation)")
PY
