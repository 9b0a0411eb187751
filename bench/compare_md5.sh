#!/usr/bin/env bash
# The management library's md5sum (through `vemo-probe util md5`) beside coreutils' md5sum on one
# file of MD5_BENCH_MB (2048) MiB, MD5_BENCH_PAIRS (5) runs each, the two sides alternately and
# pinned to the same core, the file in the page cache (read once first); prints the median wall
# seconds of each side and the ratio (above 1: ours faster). Both digests must agree.
# Usage: bench/compare_md5.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

probe = os.path.join(sys.argv[1], "bin", "vemo-probe")
size_mb = int(os.environ.get("MD5_BENCH_MB", "2048"))
pairs = int(os.environ.get("MD5_BENCH_PAIRS", "5"))
work = tempfile.mkdtemp(prefix="vemo_bench_md5_")
blob = os.path.join(work, "blob")
with open(blob, "wb") as f:
    block = os.urandom(1 << 20)
    for _ in range(size_mb):
        f.write(block)
pin = ["taskset", "-c", "0"]


def timed(argv):
    start = time.perf_counter()
    out = subprocess.run(pin + argv, check=True, capture_output=True, text=True).stdout
    return time.perf_counter() - start, out.split()[0]


try:
    subprocess.run(["cat", blob], check=True, stdout=subprocess.DEVNULL)
    ours, theirs = [], []
    for _ in range(pairs):
        t, a = timed([probe, "util", "md5", blob])
        ours.append(t)
        t, b = timed(["md5sum", blob])
        theirs.append(t)
        assert a == b, (a, b)
    o, m = statistics.median(ours), statistics.median(theirs)
    print(f"md5 of {size_mb} MiB: ours {o:.3f} s, md5sum {m:.3f} s, ratio {m / o:.2f}")
finally:
    shutil.rmtree(work)
PY
