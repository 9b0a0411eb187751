#!/usr/bin/env bash
# The service client beside curl against one loopback HTTPS service (the tests' fake service),
# whole process against whole process: one request on a fresh connection (TLS handshake
# included), and REQUESTS (2000) requests on one kept-alive connection (the probe's
# `service request` reading them from stdin, curl given the URL that often). Pairs, pinning and
# figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS); every run must answer every
# request with 200. Then the in-process figures and peak RSS of bench_service_client.
# Usage: bench/compare_service_client.sh [BUILD_DIR] [REQUESTS]   (default build-rel, 2000)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
requests=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fake_service.sh"
start_fake_service "$work"

/usr/bin/python3 - "$here" "$build/bin/vemo-probe" "$url" "$work/ca.pem" "$requests" <<'PY'
import json, os, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs
probe, url, ca, requests = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])


def ours_answered(n):
    def check(out):
        codes = [json.loads(line)["status_code"] for line in out.splitlines()]
        if codes != [200] * n:
            raise SystemExit(f"service client: {len(codes)} answers, not {n} times 200")
    return check


def curl_answered(n):
    def check(out):
        if out.split() != [b"200"] * n:
            raise SystemExit(f"curl: {out[:200]!r}, not {n} times 200")
    return check


def ours(n):
    line = json.dumps({"method": "GET", "path": "/status/200"}) + "\n"
    return pairs.Side("vemo service client", [probe, "service", "request", url, "--ca-file", ca],
                      stdin=(line * n).encode(), check=ours_answered(n))


def curl(n):
    argv = ["curl", "-s", "--cacert", ca, "-w", "%{http_code}\n"]
    for _ in range(n):
        argv += ["-o", "/dev/null", url + "/status/200"]
    return pairs.Side("curl", argv, check=curl_answered(n))


pairs.compare("one request on a new connection", ours(1), curl(1), unit=(1000.0, " ms"))
pairs.compare(f"{requests} requests on one kept-alive connection", ours(requests), curl(requests),
              per=(requests, "request"))
PY

echo "== in process: bench_service_client (connect, requests on one connection, peak RSS)"
VEMO_BENCH_URL=$url VEMO_BENCH_CA=$work/ca.pem "$build/bench/bench_service_client"
