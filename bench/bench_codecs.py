"""Side-by-side figures of the service side's codecs (Debian's Python: json with its C
accelerator, python3-msgpack) on the data set that bench_codecs writes (VEMO_BENCH_DUMP).

Usage: /usr/bin/python3 bench_codecs.py HOSTS.json [ROUNDS]
       /usr/bin/python3 bench_codecs.py --decode-rss HOSTS.json
"""
import json
import resource
import sys
import time

import msgpack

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
