#!/usr/bin/env bash
# Writing and opening an archive with every entry digest checked, for 10 MiB in 1,000 files and 100 MiB in
# 10,000 files (about 10 KiB each), beside the same work done with tar and sha256sum, in this one run:
#   write: bench_archive --write (read every file, digest it, write the archive atomically)
#          versus tar -cf of the tree plus sha256sum of every file into a list;
#   open:  bench_archive --open (read the archive, verify the identity and every entry digest)
#          versus tar -xf of the archive plus sha256sum -c of the list over the extracted files.
# Prints the best of three wall times, peak resident memory and the ratio ours / tar. Scratch files live
# in a directory under /tmp that is removed on exit.
# Usage: bench/compare/archive.sh BUILD_DIR   (a build configured with -DQARVI_BENCH=ON)
set -euo pipefail
build_dir=$(cd "${1:?usage: archive.sh BUILD_DIR}" && pwd)
bench="$build_dir/bench/bench_archive"
[ -x "$bench" ] || { echo "archive.sh: $bench not built (configure with -DQARVI_BENCH=ON)" >&2; exit 1; }
work=$(mktemp -d /tmp/qarvi-archive-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$bench" "$work" <<'PY'
import os, subprocess, sys, time

bench, work = sys.argv[1], sys.argv[2]

def make_tree(root, count, total):
    """`count` files of random bytes in 100 directories, `total` bytes in all."""
    for i in range(count):
        directory = os.path.join(root, "d%02d" % (i % 100))
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "f%05d.bin" % i), "wb") as f:
            f.write(os.urandom(total // count + (1 if i < total % count else 0)))

def run(command):
    """Wall seconds and peak resident MiB of a command (and every process it waited for)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, shell=isinstance(command, str), stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit("archive.sh: command failed: %s" % command)
    return elapsed, usage.ru_maxrss / 1024.0

def best(command, before=None, runs=3):
    results = []
    for _ in range(runs):
        if before:
            before()
        results.append(run(command))
    return min(r[0] for r in results), max(r[1] for r in results)

def clean(path):
    def remove():
        subprocess.run(["rm", "-rf", path], check=True)
    return remove

print("archive write and open, every digest checked: best of 3 (wall seconds, peak RSS MiB)")
print("%-22s %-6s %16s %22s %12s" % ("", "", "ziruzed", "tar + sha256sum", "ours/tar"))
for count, mib in ((1000, 10), (10000, 100)):
    case = os.path.join(work, "n%d" % count)
    tree = os.path.join(case, "files")
    make_tree(tree, count, mib << 20)
    archive, tarball, digests, extracted = (os.path.join(case, n) for n in ("out.qpkg", "out.tar", "out.sha256", "x"))
    ours_write = best([bench, "--write", tree, archive], clean(archive))
    tar_write = best("tar -cf '%s' -C '%s' . && cd '%s' && find . -type f -print0 | xargs -0 sha256sum > '%s'"
                     % (tarball, tree, tree, digests), clean(tarball))
    ours_open = best([bench, "--open", archive])
    tar_open = best("mkdir '%s' && tar -xf '%s' -C '%s' && cd '%s' && sha256sum --quiet -c '%s'"
                    % (extracted, tarball, extracted, extracted, digests), clean(extracted))
    label = "%d files, %d MiB" % (count, mib)
    for name, ours, theirs in (("write", ours_write, tar_write), ("open", ours_open, tar_open)):
        print("%-22s %-6s %7.3f s %5.0f MiB %9.3f s %7.0f MiB %12.2f"
              % (label, name, ours[0], ours[1], theirs[0], theirs[1], ours[0] / theirs[0]))
        label = ""
    subprocess.run(["rm", "-rf", case], check=True)
PY
