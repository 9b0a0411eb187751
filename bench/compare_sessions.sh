#!/usr/bin/env bash
# The session handlers' relay beside the plain tools, whole process against whole process:
# `head -c N /dev/zero | cat | wc -c` beside the process session (bench_sessions running
# BM_Relay/ProcessRelay once: `head -c N /dev/zero` relayed through the handler, its bytes
# counted) and `script -qc 'head -c N /dev/zero' /dev/null | wc -c` beside the terminal session
# (BM_Relay/TerminalRelay). (Our side was the benchmark's in-process rate against the tools'
# whole processes; now both count their start, and the tools' bytes are counted as ours are.)
# Pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS, two
# CPUs by default here: the relay and its child run side by side); every run must have relayed
# N bytes. Peak RSS of the benchmark program after relaying N and after relaying N/16: equal
# when the relay's memory stays flat. N is BENCH_SESSIONS_BYTES (default 1 GiB).
# Usage: bench/compare_sessions.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
export VEMO_BENCH_CPUS=${VEMO_BENCH_CPUS:-2,3}
exec /usr/bin/python3 - "$build" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import os, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[2], "lib"))
import pairs

bench = os.path.join(sys.argv[1], "bench", "bench_sessions")
n = int(os.environ.get("BENCH_SESSIONS_BYTES", str(1 << 30)))
os.environ["BENCH_SESSIONS_BYTES"] = str(n)


def relayed(out):
    b = pairs.gbench(out)
    if b["bytes_per_second"] * pairs.gbench_seconds(b) < n * 0.99:
        raise SystemExit(f"{b['name']}: short relay")


def counted(out):
    if int(out.split()[-1]) != n:
        raise SystemExit(f"the tools passed on {out!r} bytes, {n} expected")


def ours(family):
    return [bench, "--benchmark_format=json", f"--benchmark_filter=BM_Relay/{family}"]


PEERS = {
    "ProcessRelay": ("process session", "head | cat | wc -c",
                     ["sh", "-c", f"head -c {n} /dev/zero | cat | wc -c"]),
    "TerminalRelay": ("terminal session", "script -qc head | wc -c",
                      ["sh", "-c", f"script -qc 'head -c {n} /dev/zero' /dev/null | wc -c"]),
}
for family, (name, peer_name, argv) in PEERS.items():
    side = pairs.Side(name, ours(family), check=relayed)
    pairs.compare(f"{family}: {n} bytes", side, pairs.Side(peer_name, argv, check=counted),
                  per=(n / 1e6, "MB"))
    rss = pairs.gbench(side.outputs[-1])["peak_rss_MiB"]
    small = subprocess.run(pairs.pinned(ours(family)), capture_output=True, check=True,
                           env=dict(os.environ, BENCH_SESSIONS_BYTES=str(n // 16))).stdout
    print(f"  {name}: peak RSS {rss:.1f} MiB after {n} bytes, "
          f"{pairs.gbench(small)['peak_rss_MiB']:.1f} MiB after {n // 16}")
PY
