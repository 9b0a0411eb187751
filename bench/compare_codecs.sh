#!/usr/bin/env bash
# Our JSON and MessagePack codecs beside Debian's Python json (C accelerated) and
# python3-msgpack on the same ~50 MB list of host maps.
# Usage: bench/compare_codecs.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
data=${TMPDIR:-/tmp}/vemo_bench_hosts.json
VEMO_BENCH_DUMP=$data "$build/bench/bench_codecs" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_filter='^BM_(Json|Msgpack)(Encode|Decode)'
/usr/bin/python3 "$(dirname "$0")/bench_codecs.py" "$data" 3
"$build/bench/bench_codecs" --benchmark_filter=Wide
rm -f "$data"
