#!/usr/bin/env bash
# The session handlers' relay beside the plain tools: `head -c N /dev/zero | cat >/dev/null`
# beside the process session (bench_sessions BM_Relay/ProcessRelay) and `script -qc 'head -c N
# /dev/zero' /dev/null` beside the terminal session (BM_Relay/TerminalRelay). MB/s (10^6 bytes) of
# each, and the peak RSS of the benchmark program; best of SESSIONS_BENCH_RUNS (3).
# N is BENCH_SESSIONS_BYTES (default 1 GiB).
# Usage: bench/compare_sessions.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" <<'PY'
import json, os, subprocess, sys, time

build = sys.argv[1]
runs = int(os.environ.get("SESSIONS_BENCH_RUNS", "3"))
n = int(os.environ.get("BENCH_SESSIONS_BYTES", str(1 << 30)))
os.environ["BENCH_SESSIONS_BYTES"] = str(n)


def timed(argv):
    best = None
    for _ in range(runs):
        t = time.monotonic()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        best = min(best or 1e9, time.monotonic() - t)
    return n / best / 1e6


pipe = timed(["sh", "-c", f"head -c {n} /dev/zero | cat >/dev/null"])
script = timed(["script", "-qc", f"head -c {n} /dev/zero", "/dev/null"])
ours = {}
for _ in range(runs):
    out = subprocess.run([os.path.join(build, "bench", "bench_sessions"),
                          "--benchmark_format=json"], check=True, capture_output=True, text=True)
    for b in json.loads(out.stdout)["benchmarks"]:
        rate = b["bytes_per_second"] / 1e6
        best = ours.get(b["name"])
        if not best or rate > best[0]:
            ours[b["name"]] = (rate, b["peak_rss_MiB"])
print(f"{n} bytes, best of {runs}")
print(f"{'process session':24} {ours['BM_Relay/ProcessRelay'][0]:9.1f} MB/s  "
      f"peak RSS {ours['BM_Relay/ProcessRelay'][1]:.1f} MiB")
print(f"{'head | cat':24} {pipe:9.1f} MB/s")
print(f"{'terminal session':24} {ours['BM_Relay/TerminalRelay'][0]:9.1f} MB/s  "
      f"peak RSS {ours['BM_Relay/TerminalRelay'][1]:.1f} MiB (after both)")
print(f"{'script -qc head':24} {script:9.1f} MB/s")
PY
