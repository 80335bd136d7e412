#!/usr/bin/env bash
# Process start: examples/hello.qarvi compiled with qarvic and run RUNS times (default 200) in ziruzed,
# beside the same greeting in lua5.4 and python3. Prints the mean wall milliseconds of one run, the
# ratios ours/lua and ours/python, the shared libraries ziruzed maps at start (ldd), and, when valgrind
# is installed, the instructions of one run (callgrind), of which the dynamic linker's relocations of
# those libraries are a large part. Usage: [RUNS=n] bench/compare/startup.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: startup.sh BUILD_DIR}" && pwd)
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build_dir/qarvic" build -o "$work/hello.qbc" "$source_dir/examples/hello.qarvi" >/dev/null

/usr/bin/python3 - "$build_dir/ziruzed" "$work/hello.qbc" "${RUNS:-200}" <<'PY'
import subprocess, sys, time

ziruzed, module, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
commands = {
    "ziruzed": [ziruzed, module],
    "lua": ["lua5.4", "-e", 'print("Hello from Lua!")'],
    "python": ["/usr/bin/python3", "-c", 'print("Hello from Python!")'],
}

def mean_ms(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)  # warm the page cache
    start = time.perf_counter()
    for _ in range(runs):
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000 / runs

times = {name: mean_ms(command) for name, command in commands.items()}
print(f"hello x{runs}: ziruzed {times['ziruzed']:.2f} ms, lua {times['lua']:.2f} ms, "
      f"python {times['python']:.2f} ms; ours/lua {times['ziruzed'] / times['lua']:.2f}, "
      f"ours/python {times['ziruzed'] / times['python']:.2f}")
PY

echo "shared libraries at start: $(ldd "$build_dir/ziruzed" | grep -c '=>')"
if command -v valgrind >/dev/null 2>&1; then
  (cd "$work" && valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
     "$build_dir/ziruzed" hello.qbc 2>&1 >/dev/null | sed -n 's/.*Collected : */instructions of one run: /p')
fi
