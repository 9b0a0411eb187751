#!/usr/bin/env bash
# The system facade's copy and getCountAndSize (through vemo-probe, one pass-through hook
# registered) beside `cp -a` and `du -sbL`: a tree of FACADE_BENCH_FILES (10000) small files, and
# one file of FACADE_BENCH_MB (2048) MiB. Each pair runs FACADE_BENCH_PAIRS (5) times, the two
# sides alternately, pinned to the same core (VEMO_BENCH_CPU, default 0), caches dropped of the
# copies before each run; prints the median wall seconds of each side, the spread, and the ratio
# (above 1: ours faster).
# Usage: bench/compare_facade.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

build = sys.argv[1]
probe = os.path.join(build, "bin", "vemo-probe")
files = int(os.environ.get("FACADE_BENCH_FILES", "10000"))
size_mb = int(os.environ.get("FACADE_BENCH_MB", "2048"))
pairs = int(os.environ.get("FACADE_BENCH_PAIRS", "5"))
work = tempfile.mkdtemp(prefix="vemo_bench_facade_")
pin = ["taskset", "-c", os.environ.get("VEMO_BENCH_CPU", "0")]

small = os.path.join(work, "small")
for i in range(files):
    d = os.path.join(small, f"d{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}"), "wb") as f:
        f.write(os.urandom(1 + i % 4096))
big = os.path.join(work, "big")
os.makedirs(big)
with open(os.path.join(big, "blob"), "wb") as f:
    chunk = os.urandom(1 << 20)
    for _ in range(size_mb):
        f.write(chunk)


def timed(argv):
    start = time.perf_counter()
    subprocess.run(pin + argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def pair(name, ours, theirs, reset=lambda: None):
    a, b = [], []
    for _ in range(pairs):
        reset()
        a.append(timed(ours))
        reset()
        b.append(timed(theirs))
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{name:28s} ours {ma:8.3f}s (spread {max(a) - min(a):.3f})  "
          f"theirs {mb:8.3f}s (spread {max(b) - min(b):.3f})  ratio {mb / ma:5.2f}x")


target = os.path.join(work, "target")


def clear():
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["sync"], check=True)


for label, tree in (("small files", small), ("one large file", big)):
    pair(f"copy, {label}", [probe, "system", "--hook", "copy", tree, target],
         ["cp", "-a", tree, target], clear)
    pair(f"count and size, {label}", [probe, "system", "--hook", "count-size", tree],
         ["du", "-sbL", tree])
shutil.rmtree(work)
PY
