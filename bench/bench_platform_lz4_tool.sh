#!/bin/sh
# The lz4 tool on the same kind of data as bench_platform (16 MiB of JSON-like lines), at -1,
# in memory (tmpfs) so that the disk does not count. Prints MB/s for compression and decompression.
# Usage: bench/bench_platform_lz4_tool.sh [BUILD_DIR [ROUNDS]]
# Given a build directory, it runs bench_platform's LZ4 figures on the very same data file
# (VEMO_BENCH_LZ4_DATA) in turns with the tool's in-memory benchmark, ROUNDS times (default 3),
# both pinned to one core (VEMO_BENCH_CPU, default 2).
set -eu
build=${1:-}
rounds=${2:-3}
cpu=${VEMO_BENCH_CPU:-2}
dir=$(mktemp -d /dev/shm/vemo-lz4-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 - "$dir/data" <<'PY'
import os, sys
rnd = os.urandom(1 << 16)
out = bytearray()
i = 0
while len(out) < (16 << 20):
    out += b'{"id":"client%d.example.org","state":"ok",' % (i % 5000)
    out += rnd[(i * 37) % 60000:(i * 37) % 60000 + 24] + b"}\n"
    i += 1
open(sys.argv[1], "wb").write(out)
PY
size=$(stat -c %s "$dir/data")
best() {  # best of 5 runs, seconds
  b=""
  for _ in 1 2 3 4 5; do
    s=$(date +%s.%N); "$@"; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
uptime
c=$(best taskset -c "$cpu" sh -c "lz4 -1 -q -f '$dir/data' '$dir/data.lz4'")
d=$(best taskset -c "$cpu" sh -c "lz4 -d -q -f '$dir/data.lz4' '$dir/data.out'")
echo "lz4 -1 compress:   $(echo "$size / $c / 1000000" | bc -l | cut -c1-7) MB/s (ratio $(echo "$(stat -c %s "$dir/data.lz4") / $size" | bc -l | cut -c1-5))"
echo "lz4 -d decompress: $(echo "$size / $d / 1000000" | bc -l | cut -c1-7) MB/s"
# The tool's own in-memory benchmark: no process start, no files, buffers kept between rounds.
tool() {
  t=$(taskset -c "$cpu" lz4 -b1 -i3 "$dir/data" 2>&1 | tr '\r' '\n' | grep 'MB/s ,' | tail -1)
  echo "lz4 -b1 (compress, decompress): ${t##*),}"
}
if [ -z "$build" ]; then
  tool
  exit 0
fi
# The tool reports its best trial: ours are the best of ten short repetitions (a tenth of a
# second each) rather than of three long averages, which on a core whose speed changes from
# second to second always take in its slow moments (VEMO_BENCH_REPS, VEMO_BENCH_MIN_TIME change
# them). Google Benchmark counts in binary units (M/s = 2^20 bytes a second), the tool in MB/s
# (10^6): both are shown in MB/s, ours also as a share of the tool's figure of the same round.
i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  figures=$(tool)
  echo "round $i: $figures"
  VEMO_BENCH_LZ4_DATA=$dir/data taskset -c "$cpu" "$build/bench/bench_platform" \
    --benchmark_filter='Lz4(Compress|Decompress)(Reused)?$|Lz4ToolBlocks|Lz4OneCallFrame' \
    --benchmark_repetitions="${VEMO_BENCH_REPS:-10}" \
    --benchmark_min_time="${VEMO_BENCH_MIN_TIME:-0.1}" 2>&1 |
    grep '^BM_' | grep -v '_\(mean\|median\|stddev\|cv\) ' | awk -v tool="${figures##*: }" '
      BEGIN { split(tool, t, ","); c = t[1] + 0; d = t[2] + 0 }
      {
        rate = $NF; sub(/^bytes_per_second=/, "", rate); sub(/\/s$/, "", rate)
        unit = substr(rate, length(rate)); v = substr(rate, 1, length(rate) - 1) + 0
        f = unit == "G" ? 1073741824 : unit == "M" ? 1048576 : unit == "k" ? 1024 : 1
        if (f == 1) v = rate + 0
        mb = v * f / 1e6
        if (!($1 in best)) order[++n] = $1
        if (mb > best[$1]) best[$1] = mb
      }
      END {
        for (k = 1; k <= n; ++k) {
          name = order[k]; ref = name ~ /Decompress/ ? d : c
          printf "  %-34s %8.1f MB/s  %.3f of the tool\n", name, best[name], best[name] / ref
        }
      }'
done
uptime
