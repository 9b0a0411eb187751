#!/usr/bin/env bash
# Parsing 500 INF files and making their registry text beside `cat` of the same bytes, the floor
# of reading them at all. Usage: bench/compare_inf.sh [BUILD_DIR]   (needs bench/bench_inf)
set -euo pipefail
build=${1:-build-rel}
dir=${VEMO_BENCH_INF_DIR:-${TMPDIR:-/tmp}/vemo_bench_inf}
export VEMO_BENCH_INF_DIR=$dir
"$build/bench/bench_inf" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
/usr/bin/python3 - "$dir" <<'PY'
import glob, subprocess, sys, time
files = sorted(glob.glob(sys.argv[1] + "/*.inf"))
best = min(
    (lambda t: (subprocess.run(["cat", *files], stdout=subprocess.DEVNULL, check=True),
                time.perf_counter() - t)[1])(time.perf_counter()) for _ in range(5))
print(f"cat of the {len(files)} files: {best:.4f} s ({best / len(files) * 1000:.4f} ms per file)")
PY
