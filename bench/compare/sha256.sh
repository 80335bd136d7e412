#!/usr/bin/env bash
# SHA-256 throughput of our implementation beside OpenSSL's (openssl speed -evp sha256) and Python's
# hashlib on 16 KiB messages, measured in this one run. Lua has no SHA-256 of its own, so it is left out.
# Usage: bench/compare/sha256.sh BUILD_DIR   (a build configured with -DQARVI_BENCH=ON)
set -euo pipefail
build_dir=${1:?usage: sha256.sh BUILD_DIR}
bench="$build_dir/bench/bench_sha256"
[ -x "$bench" ] || { echo "sha256.sh: $bench not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }
size=16384

ours=$("$bench" --benchmark_filter="^BM_Sha256/$size\$" --benchmark_min_time=2 --benchmark_format=json |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["bytes_per_second"])')

# "sha256   1324335.10k": thousands of bytes per second for the one block size asked for.
openssl_k=$(openssl speed -evp sha256 -bytes "$size" -seconds 2 2>/dev/null | awk '$1 == "sha256" {print $2}')
openssl=$(/usr/bin/python3 -c "print(float('${openssl_k%k}') * 1000)")

python=$(/usr/bin/python3 - "$size" <<'PY'
import hashlib, sys, time
size = int(sys.argv[1])
data = bytes((i * 131 + 7) & 0xff for i in range(size))
count, start = 0, time.perf_counter()
while time.perf_counter() - start < 2.0:
    for _ in range(100):
        hashlib.sha256(data).digest()
    count += 100
print(count * size / (time.perf_counter() - start))
PY
)

/usr/bin/python3 - "$size" "$ours" "$openssl" "$python" <<'PY'
import sys
size = int(sys.argv[1])
ours, openssl, python = map(float, sys.argv[2:])
mb = lambda v: v / 1e6
print(f"sha256, {size} byte messages (MB/s):")
print(f"  ziruzed yl_sha256        {mb(ours):10.1f}")
print(f"  openssl speed -evp       {mb(openssl):10.1f}   ours/openssl = {ours / openssl:.2f}")
print(f"  python3 hashlib          {mb(python):10.1f}   ours/python  = {ours / python:.2f}")
if ours < openssl / 2:
    print("  below the target of half of OpenSSL's throughput")
    sys.exit(1)
PY
