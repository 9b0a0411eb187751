#!/bin/sh
# The lz4 tool on the same kind of data as bench_platform (16 MiB of JSON-like lines), at -1,
# in memory (tmpfs) so that the disk does not count. Prints MB/s for compression and decompression.
# Usage: bench/bench_platform_lz4_tool.sh [BUILD_DIR [PAIRS]]
# Given a build directory, it runs bench_platform's LZ4 figures on the very same data file
# (VEMO_BENCH_LZ4_DATA) in pairs with the tool's in-memory benchmark (PAIRS, default 5),
# both pinned to one core (VEMO_BENCH_CPU, default 2).
set -eu
build=${1:-}
rounds=${2:-5}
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
# What each side measures, and the fair pairs:
#  - `lz4 -b1` decodes 4 MiB blocks (LZ4_decompress_safe, no frame) into one output buffer that
#    it allocated and touched before its clock started, and reports its best trial: no
#    allocation, no page fault, warm memory.
#  - decompress_data must hand its caller a string of its own: fresh memory each call (from
#    glibc, a mapping of its own at these sizes, faulted in and zeroed by the kernel on first
#    write). Set beside the tool's figure that is a different measurement, and the kernel's
#    share swings with the machine's memory (0.08-0.65x of the tool was seen).
#  So two pairs, each measured alike on both sides:
#    reused: decompress_data_to into a string kept between calls (BM_Lz4DecompressReused) beside
#            `lz4 -b1` itself;
#    fresh:  decompress_data (BM_Lz4Decompress) beside the tool's very calls into fresh memory
#            taken from the same allocator each round (BM_Lz4ToolBlocksDecompressFresh), which
#            is what the tool would cost if it had to hand out its output.
#  Compression likewise (reused: BM_Lz4CompressReused beside `lz4 -b1`).
# Each pair (VEMO_BENCH_PAIRS, default 5) runs the tool and ours in turns, the order swapped
# every pair, both pinned to one core (VEMO_BENCH_CPU). The tool reports its best trial, so ours
# are the best of ten short repetitions (a tenth of a second each; VEMO_BENCH_REPS,
# VEMO_BENCH_MIN_TIME) rather than of three long averages. Google Benchmark counts in binary
# units (M/s = 2^20 bytes a second), the tool in MB/s (10^6): all is shown in MB/s. Printed:
# per line the median and range over the pairs, and the median and range of the per-pair ratios.
pairs=${VEMO_BENCH_PAIRS:-$rounds}
results=$dir/results
: > "$results"
ours() {
  VEMO_BENCH_LZ4_DATA=$dir/data taskset -c "$cpu" "$build/bench/bench_platform" \
    --benchmark_filter='Lz4(Compress|Decompress)(Reused)?(/.*)?$|Lz4ToolBlocksDecompress(Fresh)?$' \
    --benchmark_repetitions="${VEMO_BENCH_REPS:-10}" \
    --benchmark_min_time="${VEMO_BENCH_MIN_TIME:-0.1}" 2>&1 |
    grep '^BM_' | grep -v '_\(mean\|median\|stddev\|cv\) ' | awk -v pair="$1" '
      {
        rate = ""
        for (f = 2; f <= NF; ++f) if ($f ~ /^bytes_per_second=/) rate = $f
        sub(/^bytes_per_second=/, "", rate); sub(/\/s$/, "", rate)
        unit = substr(rate, length(rate)); v = substr(rate, 1, length(rate) - 1) + 0
        f = unit == "G" ? 1073741824 : unit == "M" ? 1048576 : unit == "k" ? 1024 : 1
        if (f == 1) v = rate + 0
        name = $1; sub(/\/.*/, "", name)
        if ($1 ~ /\/0\/0$/) name = name "Independent"
        else if ($1 ~ /\/9\/1$/) name = name "Level9"
        mb = v * f / 1e6
        if (mb > best[name]) best[name] = mb
      }
      END { for (k in best) printf "%s %d %.1f\n", k, pair, best[k] }'
}
i=0
while [ "$i" -lt "$pairs" ]; do
  i=$((i + 1))
  for side in $( [ $((i % 2)) -eq 1 ] && echo "tool ours" || echo "ours tool"); do
    if [ "$side" = tool ]; then
      t=$(tool); t=${t##*: }
      echo "ToolCompress $i $(echo "${t%%,*}" | tr -dc '0-9.')" >> "$results"
      echo "ToolDecompress $i $(echo "${t##*,}" | tr -dc '0-9.')" >> "$results"
    else
      ours "$i" >> "$results"
    fi
  done
done
/usr/bin/python3 - "$results" <<'PY'
import statistics
import sys

rows = {}
for line in open(sys.argv[1]):
    name, pair, mbs = line.split()
    rows.setdefault(name, {})[int(pair)] = float(mbs)


def line(label, name):
    v = rows.get(name, {})
    if v:
        print(f"  {label:<58}{statistics.median(v.values()):9.1f} MB/s "
              f"({min(v.values()):7.1f}-{max(v.values()):7.1f})")


def pair(label, ours, theirs):
    o, t = rows.get(ours, {}), rows.get(theirs, {})
    ratios = [o[k] / t[k] for k in o if k in t and t[k] > 0]
    if ratios:
        print(f"  {label:<58}{statistics.median(ratios):9.2f}x     "
              f"({min(ratios):.2f}-{max(ratios):.2f})")


print("per line: median over the pairs (range)")
line("lz4 -b1 compress", "ToolCompress")
line("lz4 -b1 decompress (reused output)", "ToolDecompress")
line("tool's block calls into fresh output", "BM_Lz4ToolBlocksDecompressFresh")
line("tool's block calls into reused output", "BM_Lz4ToolBlocksDecompress")
line("ours: compress_data, fresh output", "BM_Lz4Compress")
line("ours: compress_data, independent blocks", "BM_Lz4CompressIndependent")
line("ours: compress_data_to, reused output", "BM_Lz4CompressReused")
line("ours: decompress_data, fresh output", "BM_Lz4Decompress")
line("ours: decompress_data_to, reused output", "BM_Lz4DecompressReused")
print("pairs: ours over theirs, median of the per-pair ratios (range)")
pair("decompress, reused output: ours / lz4 -b1", "BM_Lz4DecompressReused", "ToolDecompress")
pair("decompress, fresh output: ours / the tool's calls, fresh",
     "BM_Lz4Decompress", "BM_Lz4ToolBlocksDecompressFresh")
pair("decompress, fresh output: ours / lz4 -b1 (unlike pair)", "BM_Lz4Decompress",
     "ToolDecompress")
pair("compress, reused output: ours / lz4 -b1", "BM_Lz4CompressReused", "ToolCompress")
pair("compress, fresh output: ours / lz4 -b1 (unlike pair)", "BM_Lz4Compress", "ToolCompress")
PY
uptime
