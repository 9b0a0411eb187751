#!/usr/bin/env bash
# A 50 MB JSON-RPC result (MessagePack in one LZ4 frame, 100,000 host maps) from reply bytes to
# data objects: our client's result path beside Debian's Python (python3-lz4, python3-msgpack,
# one object per map). Prints wall time and peak RSS of each, one run each after a warm-up.
# Usage: bench/compare_jsonrpc_result.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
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
      f"{len(lz4.frame.compress(raw)) / 1e6:.1f} MB in LZ4", file=sys.stderr)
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
print(f"python: {len(objs)} objects in {time.perf_counter() - start:.3f} s")
PY

echo "== python3 (lz4.frame + msgpack + one object per map)"
/usr/bin/time -f "peak RSS %M KiB" /usr/bin/python3 "$work/py_objects.py" "$work/reply.lz4"
echo "== vemo (undo LZ4, decode MessagePack, deserialize to data objects)"
VEMO_BENCH_REPLY="$work/reply.lz4" /usr/bin/time -f "peak RSS %M KiB" \
  "$build/bench/bench_jsonrpc_result" --benchmark_min_time=0.01 2>&1 |
  grep -E 'BM_|peak'
