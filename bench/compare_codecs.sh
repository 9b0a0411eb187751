#!/usr/bin/env bash
# Our JSON and MessagePack codecs beside Debian's Python json (C accelerated) and
# python3-msgpack on the same list of host maps (VEMO_BENCH_MB, default 100 MB of JSON) and on
# one object of 800,000 keys, in-process figure against in-process figure: each side times the
# operation itself (CPU time, user and system, so page faults count) and prints it per round.
#  - cold: a fresh process does the operation once, with the normal allocator and no heap left
#    over from an earlier round (what a program that decodes one document sees);
#  - warm: one process does it VEMO_BENCH_ROUNDS times (default 5); the median of all rounds but
#    the first counts (what a long-running service sees).
# Both sides run under the same allocator conditions: glibc's malloc as the programs ship (Python
# with its own small-object allocator on top, as it ships), nothing preloaded, no tunables.
# Pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS); every
# round must report the bytes it handled: the input's size for a decode, and the same size in
# every round for an encode. Then the peak RSS of decoding the host file once on each side.
# VEMO_BENCH_OPS picks some of the operations (json_decode json_encode msgpack_encode
# msgpack_decode wide_decode, all by default).
# Usage: bench/compare_codecs.sh [BUILD_DIR]   (default build-rel, a Release build)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
export VEMO_BENCH_MB=${VEMO_BENCH_MB:-100}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_codecs.XXXXXX")
trap 'rm -rf "$work"' EXIT
data=$work/hosts.json
VEMO_BENCH_DUMP=$data "$build/bench/bench_codecs" --dump
/usr/bin/python3 - "$here" "$build/bench/bench_codecs" "$data" <<'PY'
import os, statistics, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs

here, ours, data = sys.argv[1:4]
rounds = max(2, int(os.environ.get("VEMO_BENCH_ROUNDS", "5")))
print(f"data set: {os.path.getsize(data)} bytes of JSON, {rounds} warm rounds")
SIDES = {"vemo": [ours], "Python": ["/usr/bin/python3", os.path.join(here, "bench_codecs.py")]}


def rows(out):
    return [line.split() for line in out.decode().splitlines() if line.strip()]


def checked(op, count):
    sizes = set()

    def check(out):
        got = rows(out)
        if len(got) != count:
            raise SystemExit(f"{op}: {len(got)} rounds reported, {count} expected")
        sizes.update(int(r[2]) for r in got)
        if op == "json_decode" and sizes != {os.path.getsize(data)}:
            raise SystemExit(f"{op}: decoded {sizes} bytes, the file has {os.path.getsize(data)}")
        if len(sizes) != 1:
            raise SystemExit(f"{op}: the rounds handled different sizes {sizes}")
    return check


def cold(out):
    return float(rows(out)[0][0])


def warm(out):
    return statistics.median(float(r[0]) for r in rows(out)[1:])


ops = ("json_decode", "json_encode", "msgpack_encode", "msgpack_decode", "wide_decode")
for op in os.environ.get("VEMO_BENCH_OPS", " ".join(ops)).split():
    if op not in ops:
        raise SystemExit(f"unknown operation {op}; one of {' '.join(ops)}")
    for mode, count, figure in (("cold", 1, cold), ("warm", rounds, warm)):
        sides = [pairs.Side(name, argv + ["--time", op, data, str(count)],
                            check=checked(op, count), figure=figure)
                 for name, argv in SIDES.items()]
        pairs.compare(f"{op} {mode} (CPU time)", *sides, unit=(1e3, " ms"))
PY
taskset -c "${VEMO_BENCH_CPUS:-0}" "$build/bench/bench_codecs" --decode-rss "$data"
taskset -c "${VEMO_BENCH_CPUS:-0}" /usr/bin/python3 "$here/bench_codecs.py" --decode-rss "$data"
