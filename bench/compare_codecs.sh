#!/usr/bin/env bash
# Our JSON and MessagePack codecs beside Debian's Python json (C accelerated) and
# python3-msgpack on the same ~50 MB list of host maps, both pinned to one core
# (VEMO_BENCH_CPU, default 2), then the peak RSS of decoding that file once on each side.
# Usage: bench/compare_codecs.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
cpu=${VEMO_BENCH_CPU:-2}
data=${TMPDIR:-/tmp}/vemo_bench_hosts.json
trap 'rm -f "$data"' EXIT
uptime
VEMO_BENCH_DUMP=$data taskset -c "$cpu" "$build/bench/bench_codecs" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_filter='^BM_(Json|Msgpack)(Encode|Decode)'
taskset -c "$cpu" /usr/bin/python3 "$(dirname "$0")/bench_codecs.py" "$data" 3
taskset -c "$cpu" "$build/bench/bench_codecs" --decode-rss "$data"
taskset -c "$cpu" /usr/bin/python3 "$(dirname "$0")/bench_codecs.py" --decode-rss "$data"
taskset -c "$cpu" "$build/bench/bench_codecs" --benchmark_filter=Wide
uptime
