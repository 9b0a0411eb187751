#!/usr/bin/env bash
# The session handlers' relay beside the plain tools: `head -c N /dev/zero | cat >/dev/null`
# beside the process session (bench_sessions BM_Relay/ProcessRelay) and `script -qc 'head -c N
# /dev/zero' /dev/null` beside the terminal session (BM_Relay/TerminalRelay). MB/s (10^6 bytes) of
# each, best of SESSIONS_BENCH_RUNS (3) rounds; each round runs a relay right after its peer, so
# both see the same load. Everything is pinned to the CPUs SESSIONS_BENCH_CPUS (default 2,3).
# Peak RSS of the benchmark program after relaying N and after relaying N/16: equal when the
# relay's memory stays flat. N is BENCH_SESSIONS_BYTES (default 1 GiB).
# Usage: bench/compare_sessions.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" <<'PY'
import json, os, subprocess, sys, time

build = sys.argv[1]
runs = int(os.environ.get("SESSIONS_BENCH_RUNS", "3"))
n = int(os.environ.get("BENCH_SESSIONS_BYTES", str(1 << 30)))
pin = ["taskset", "-c", os.environ.get("SESSIONS_BENCH_CPUS", "2,3")]
bench = os.path.join(build, "bench", "bench_sessions")


def timed(argv):
    t = time.monotonic()
    subprocess.run(pin + argv, check=True, stdout=subprocess.DEVNULL)
    return n / (time.monotonic() - t) / 1e6


def ours(family, size):
    env = dict(os.environ, BENCH_SESSIONS_BYTES=str(size))
    out = subprocess.run(pin + [bench, "--benchmark_format=json",
                                f"--benchmark_filter=BM_Relay/{family}"],
                         check=True, capture_output=True, text=True, env=env)
    (b,) = json.loads(out.stdout)["benchmarks"]
    if b.get("error_occurred"):
        sys.exit(f"{family}: {b.get('error_message')}")
    return b["bytes_per_second"] / 1e6, b["peak_rss_MiB"]


PEERS = {
    "ProcessRelay": ("head | cat", ["sh", "-c", f"head -c {n} /dev/zero | cat >/dev/null"]),
    "TerminalRelay": ("script -qc head", ["script", "-qc", f"head -c {n} /dev/zero", "/dev/null"]),
}
best = {}
load_before = os.getloadavg()
for _ in range(runs):
    for family, (_, argv) in PEERS.items():
        peer = timed(argv)
        rate, rss = ours(family, n)
        b = best.setdefault(family, {"peer": 0, "ours": 0, "rss": 0})
        b["peer"], b["ours"], b["rss"] = max(b["peer"], peer), max(b["ours"], rate), rss
small = {family: ours(family, n // 16)[1] for family in PEERS}
load_after = os.getloadavg()

print(f"{n} bytes, best of {runs}, pinned to CPUs {pin[2]}; load average "
      f"{' '.join(f'{x:.2f}' for x in load_before)} before, "
      f"{' '.join(f'{x:.2f}' for x in load_after)} after")
for family, (peer_name, _) in PEERS.items():
    b = best[family]
    name = "process session" if family == "ProcessRelay" else "terminal session"
    print(f"{name:20} {b['ours']:8.1f} MB/s  {b['ours'] / b['peer']:5.2f} x {peer_name}  "
          f"peak RSS {b['rss']:.1f} MiB ({small[family]:.1f} MiB at {n // 16} bytes)")
    print(f"{peer_name:20} {b['peer']:8.1f} MB/s")
PY
