#!/usr/bin/env bash
# Parsing 500 INF files and making their registry text beside reading the same files, the floor
# of handling them at all, in-process figure against in-process figure: bench_inf's loop over
# the files (parse, driver-database and services registry text) beside a Python loop that opens
# and reads each file, each timing itself. (The floor was `cat` of the files, a whole process
# against our in-process loop; now both sides leave their start out.) Pairs, pinning and figures
# by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS); both sides must have handled the
# bytes of all the files.
# Usage: bench/compare_inf.sh [BUILD_DIR]   (default build-rel; needs bench/bench_inf)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
dir=${VEMO_BENCH_INF_DIR:-${TMPDIR:-/tmp}/vemo_bench_inf}
export VEMO_BENCH_INF_DIR=$dir
# The first run writes the files.
"$build/bench/bench_inf" > /dev/null 2>&1
exec /usr/bin/python3 - "$(cd "$(dirname "$0")" && pwd)" "$build/bench/bench_inf" "$dir" <<'PY'
import glob, os, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs

bench, folder = sys.argv[2], sys.argv[3]
files = sorted(glob.glob(folder + "/*.inf"))
total = sum(os.path.getsize(f) for f in files)
READ = """
import sys, time
files = sys.argv[1:]
start = time.perf_counter()
n = 0
for name in files:
    with open(name, "rb") as f:
        n += len(f.read())
print(time.perf_counter() - start, n)
"""


def ours_check(out):
    b = pairs.gbench(out, "BM_InfParseAndRegistryText")
    handled = b["bytes_per_second"] * pairs.gbench_seconds(b)
    if abs(handled - total) > total * 0.01:
        raise SystemExit(f"bench_inf handled {handled:.0f} bytes a loop, the files have {total}")


def read_check(out):
    if int(out.split()[1]) != total:
        raise SystemExit(f"read {out!r}, {total} bytes expected")


pairs.compare(
    f"{len(files)} INF files ({total} bytes)",
    pairs.Side("parse + registry text", [bench, "--benchmark_format=json",
                                         "--benchmark_filter=BM_InfParseAndRegistryText"],
               check=ours_check, figure=lambda out: pairs.gbench_seconds(pairs.gbench(out))),
    pairs.Side("read the files (Python)", ["/usr/bin/python3", "-c", READ, *files],
               check=read_check, figure=lambda out: float(out.split()[0])),
    unit=(1e3, " ms"), per=(len(files), "file"))
PY
