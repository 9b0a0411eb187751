#!/usr/bin/env bash
# Our JSON and MessagePack codecs beside Debian's Python json (C accelerated) and
# python3-msgpack on the same list of host maps (VEMO_BENCH_MB, default 100 MB of JSON) and on
# one object of 800,000 keys, both sides pinned to the same core (VEMO_BENCH_CPU, default 2).
#
# Each operation runs in pairs (VEMO_BENCH_PAIRS, default 5), the two sides taking turns at
# going first, and each pair is measured twice:
#  - cold: a fresh process does the operation once, with the normal allocator and no heap left
#    over from an earlier round (what a program that decodes one document sees);
#  - warm: one process does it VEMO_BENCH_ROUNDS times (default 5); the median of all rounds but
#    the first counts (what a long-running service sees).
# Both sides run under the same allocator conditions: glibc's malloc as the programs ship (Python
# with its own small-object allocator on top, as it ships), nothing preloaded, no tunables.
# The figure is CPU time (user and system, so page faults count); each line gives the median
# and the range of the pairs, and "x" is Python's median over ours (above 1: we are faster)
# with the range of the per-pair ratios.
# Then the peak RSS of decoding the host file once on each side, and the encoders' figures
# with Google Benchmark's loop (warm heap).
# Usage: bench/compare_codecs.sh [BUILD_DIR]   (default build-rel, a Release build)
set -euo pipefail
build=${1:-build-rel}
cpu=${VEMO_BENCH_CPU:-2}
pairs=${VEMO_BENCH_PAIRS:-5}
rounds=${VEMO_BENCH_ROUNDS:-5}
export VEMO_BENCH_MB=${VEMO_BENCH_MB:-100}
here=$(dirname "$0")
work=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_codecs.XXXXXX")
trap 'rm -rf "$work"' EXIT
data=$work/hosts.json
ours=("$build/bench/bench_codecs")
python=(/usr/bin/python3 "$here/bench_codecs.py")
uptime
VEMO_BENCH_DUMP=$data "${ours[@]}" --dump
echo "data set: $(stat -c %s "$data") bytes of JSON, CPU $cpu, $pairs pairs, $rounds warm rounds"

# run <side> <op> <rounds>: the CPU seconds of each round, one a line.
run() {
  local -n side=$1
  taskset -c "$cpu" "${side[@]}" --time "$2" "$data" "$3" | awk '{print $1}'
}

results=$work/results
: > "$results"
for op in json_decode json_encode msgpack_encode msgpack_decode wide_decode; do
  for ((i = 1; i <= pairs; ++i)); do
    if ((i % 2)); then order=(ours python); else order=(python ours); fi
    for side in "${order[@]}"; do
      echo "$op cold $side $i $(run "$side" "$op" 1)" >> "$results"
    done
    for side in "${order[@]}"; do
      warm=$(run "$side" "$op" "$rounds" | tail -n +2 | sort -g |
             awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
      echo "$op warm $side $i $warm" >> "$results"
    done
  done
done

/usr/bin/python3 - "$results" <<'PY'
import statistics
import sys

rows = {}
for line in open(sys.argv[1]):
    op, mode, side, pair, seconds = line.split()
    rows.setdefault((op, mode), {}).setdefault(side, {})[int(pair)] = float(seconds)
print(f"{'operation':<16}{'mode':<6}{'ours ms (range)':>26}{'Python ms (range)':>28}"
      f"{'x (range)':>22}")
for (op, mode), sides in rows.items():
    o, p = sides["ours"], sides["python"]
    ratios = [p[k] / o[k] for k in o if k in p and o[k] > 0]
    om, pm = statistics.median(o.values()), statistics.median(p.values())

    def ms(values, median):
        return f"{median * 1e3:9.1f} ({min(values) * 1e3:7.1f}-{max(values) * 1e3:7.1f})"

    print(f"{op:<16}{mode:<6}{ms(o.values(), om):>26}{ms(p.values(), pm):>28}"
          f"{pm / om:10.2f} ({min(ratios):5.2f}-{max(ratios):5.2f})")
PY

taskset -c "$cpu" "${ours[@]}" --decode-rss "$data"
taskset -c "$cpu" "${python[@]}" --decode-rss "$data"
uptime
