#!/usr/bin/env bash
# A 50 MB JSON-RPC result (MessagePack in one LZ4 frame, 100,000 host maps) from reply bytes to
# data objects: our client's result path (bench_jsonrpc_result, BM_ReplyToObjects) beside
# Debian's Python (python3-lz4, python3-msgpack, one object per map), in-process figure against
# in-process figure: both read the reply first and time only the path from bytes to objects
# (Google Benchmark's time of one loop on our side). Pairs, pinning and figures by
# bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS); both sides must have made 100,000
# objects. Then the peak RSS of each process (ours includes Google Benchmark's loops).
# Usage: bench/compare_jsonrpc_result.sh [BUILD_DIR]   (default build-rel)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/reply.lz4" <<'PY'
import sys, lz4.frame, msgpack
hosts = [{"type": "VemoClient", "id": f"client{i}.bench.example.org",
          "description": f"Bench client number {i}" + "d" * 200, "notes": "n" * 150,
          "hardwareAddress": "00:11:22:33:%s:66" % ("44" if i % 2 else "55"),
          "ipAddress": f"192.0.2.{i % 250 + 1}", "inventoryNumber": f"INV-{i}",
          "created": "2024-01-01 00:00:00", "lastSeen": "2024-06-01 12:00:00"}
         for i in range(100000)]
raw = msgpack.packb({"jsonrpc": "2.0", "id": "bench", "result": hosts, "error": None})
open(sys.argv[1], "wb").write(lz4.frame.compress(raw))
print(f"reply: {len(raw) / 1e6:.1f} MB MessagePack, "
      f"{len(lz4.frame.compress(raw)) / 1e6:.1f} MB in LZ4")
PY

cat > "$work/py_objects.py" <<'PY'
import sys, time, lz4.frame, msgpack
class Host:
    __slots__ = ("type", "id", "description", "notes", "hardwareAddress", "ipAddress",
                 "inventoryNumber", "created", "lastSeen")
    def __init__(self, **kw):
        for k, v in kw.items():
            setattr(self, k, v)
data = open(sys.argv[1], "rb").read()
start = time.perf_counter()
reply = msgpack.unpackb(lz4.frame.decompress(data))
objs = [Host(**h) for h in reply["result"]]
print(time.perf_counter() - start, len(objs), objs[-1].id)
PY

export VEMO_BENCH_REPLY=$work/reply.lz4
exec /usr/bin/python3 - "$here" "$build/bench/bench_jsonrpc_result" "$work" <<'PY'
import os, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs

bench, work = sys.argv[2], sys.argv[3]
N = 100000


def ours_check(out):
    made = pairs.gbench(out)["objects"]
    if made != N:
        raise SystemExit(f"bench_jsonrpc_result made {made} objects, {N} expected")


def python_check(out):
    _, count, last = out.split()
    if int(count) != N or last != f"client{N - 1}.bench.example.org".encode():
        raise SystemExit(f"Python made {out!r}")


ours = pairs.Side("vemo (LZ4, MessagePack, objects)",
                  [bench, "--benchmark_format=json", "--benchmark_filter=BM_ReplyToObjects$",
                   "--benchmark_min_time=0.01"],
                  check=ours_check, figure=lambda out: pairs.gbench_seconds(pairs.gbench(out)),
                  peak_rss=True)
python = pairs.Side("Python (lz4, msgpack, objects)",
                    ["/usr/bin/python3", os.path.join(work, "py_objects.py"),
                     os.path.join(work, "reply.lz4")],
                    check=python_check, figure=lambda out: float(out.split()[0]), peak_rss=True)
pairs.compare("50 MB reply to 100,000 data objects", ours, python, unit=(1e3, " ms"))
for side in (ours, python):
    print(f"  {side.name:<34} {pairs.peak_rss(side)}")
PY
