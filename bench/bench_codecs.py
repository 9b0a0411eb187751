"""Side-by-side figures of the service side's codecs (Debian's Python: json with its C
accelerator, python3-msgpack) on the data set that bench_codecs writes (VEMO_BENCH_DUMP).

Usage: /usr/bin/python3 bench_codecs.py HOSTS.json [ROUNDS]
       /usr/bin/python3 bench_codecs.py --decode-rss HOSTS.json
       /usr/bin/python3 bench_codecs.py --time OP HOSTS.json ROUNDS
"""
import json
import os
import resource
import sys
import time

import msgpack

if sys.argv[1] == "--time":
    # --time OP FILE ROUNDS, as bench_codecs --time: one line per round, CPU seconds, wall
    # seconds, bytes. The first round in a fresh process is the cold figure.
    op, path, rounds = sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(path, "rb") as f:
        raw = f.read()
    value = packed = None
    if op == "wide_decode":
        raw = ("{" + ",".join(f'"key{i}":{i}' for i in range(800000)) + "}").encode()
    elif op != "json_decode":
        value = json.loads(raw)
        if op == "msgpack_decode":
            packed = msgpack.packb(value)
    # Each result is dropped after the clock stops, on both sides; with VEMO_BENCH_DROP_TIMED set
    # before it stops.
    drop_timed = "VEMO_BENCH_DROP_TIMED" in os.environ
    ops = {
        "json_decode": lambda: json.loads(raw),
        "wide_decode": lambda: json.loads(raw),
        "json_encode": lambda: json.dumps(value, separators=(",", ":"),
                                          ensure_ascii=False).encode(),
        "msgpack_encode": lambda: msgpack.packb(value),
        "msgpack_decode": lambda: msgpack.unpackb(packed),
    }
    size = len(packed) if op == "msgpack_decode" else len(raw)
    for _ in range(rounds):
        t, c = time.perf_counter(), time.process_time()
        result = ops[op]()
        if op.endswith("encode"):
            size = len(result)
        if drop_timed:
            del result
        c, t = time.process_time() - c, time.perf_counter() - t
        if not drop_timed:
            del result
        print(f"{c:.6f} {t:.6f} {size}", flush=True)
    sys.exit(0)

if sys.argv[1] == "--decode-rss":
    # Reads the file, decodes it once and prints the peak RSS (KiB), as bench_codecs does.
    with open(sys.argv[2], "rb") as f:
        raw = f.read()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    value = json.loads(raw)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"Python peak RSS {after:8d} KiB (input read: {before} KiB, decode adds "
          f"{after - before} KiB), {len(value)} items")
    sys.exit(0)

path = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
with open(path, "rb") as f:
    raw = f.read()
value = json.loads(raw)
assert json.encoder.c_make_encoder is not None, "json C accelerator missing"


def best(fn):
    """Best wall and best CPU time of the rounds (on a shared machine the CPU time is the figure
    to set beside Google Benchmark's CPU column)."""
    wall, cpu = [], []
    for _ in range(rounds):
        t, c = time.perf_counter(), time.process_time()
        fn()
        wall.append(time.perf_counter() - t)
        cpu.append(time.process_time() - c)
    return min(wall), min(cpu)


def report(name, times, size):
    seconds, cpu = times
    print(f"{name:<24} {seconds * 1000:9.1f} ms {size / seconds / 1048576:9.1f} MiB/s"
          f"  (CPU {cpu * 1000:9.1f} ms)")


text = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
packed = msgpack.packb(value)
print(f"{len(value)} hosts, JSON {len(text)} bytes, MessagePack {len(packed)} bytes")
report("json.dumps", best(lambda: json.dumps(value, separators=(",", ":"),
                                             ensure_ascii=False).encode()), len(text))
report("json.loads", best(lambda: json.loads(text)), len(text))
report("msgpack.packb", best(lambda: msgpack.packb(value)), len(packed))
report("msgpack.unpackb", best(lambda: msgpack.unpackb(packed)), len(packed))
wide = "{" + ",".join(f'"key{i}":{i}' for i in range(800000)) + "}"
report("json.loads 800k keys", best(lambda: json.loads(wide)), len(wide))
