#!/usr/bin/env bash
# The messagebus client beside a Python client (python3-websockets, msgpack, lz4) against one
# loopback websocket service (the tests' fake service): messages per second received and
# decoded, trace round trips p50/p99 as the service measures them, and the RSS of an idle
# connected client. Usage: bench/compare_messagebus.sh [BUILD_DIR] [MESSAGES] [TRACES]
set -euo pipefail
build=${1:-build-rel}
messages=${2:-20000}
traces=${3:-1000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fake_service.sh"
start_fake_service "$work" --user bench --password bench

echo "== vemo messagebus client: idle RSS (a process of its own)"
VEMO_BENCH_URL=$url VEMO_BENCH_CA=$work/ca.pem "$build/bench/bench_messagebus" \
  --benchmark_filter=Idle
echo "== vemo messagebus client: receive and decode ($messages per run), trace round trips"
VEMO_BENCH_URL=$url VEMO_BENCH_CA=$work/ca.pem VEMO_BENCH_MESSAGES=$messages \
  VEMO_BENCH_TRACES=$traces "$build/bench/bench_messagebus" --benchmark_filter='Receive|Trace'
echo "== Python client (websockets, msgpack, lz4): $messages messages, $traces traces"
/usr/bin/python3 "$here/bench_messagebus.py" "$url" "$work/ca.pem" bench bench "$messages" "$traces"
