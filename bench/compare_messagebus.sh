#!/usr/bin/env bash
# The messagebus client beside a Python client (python3-websockets, msgpack, lz4) against one
# loopback websocket service (the tests' fake service): messages per second received and
# decoded, trace round trips p50/p99 as the service measures them, and the RSS of an idle
# connected client.
# Receiving runs in pairs (the two clients one after the other, which goes first alternating),
# both pinned to the same two cores and the service to another; MESSAGEBUS_BENCH_PAIRS (5) pairs,
# messages per second as median [min-max] and the ratio ours/Python per pair. Ours is measured
# with callbacks on the callback pool (the default) and on the messagebus thread.
# MESSAGEBUS_BENCH_BASELINE=DIR adds the callback pool of another build's bench_messagebus (an
# earlier commit's) to the same pairs, for a before and after in one run. MESSAGEBUS_BENCH_CORES
# picks the client's cores (default: the last two), MESSAGEBUS_BENCH_SERVICE_CORE the service's.
# Usage: bench/compare_messagebus.sh [BUILD_DIR] [MESSAGES] [TRACES]
set -euo pipefail
build=${1:-build-rel}
messages=${2:-20000}
traces=${3:-1000}
here=$(cd "$(dirname "$0")" && pwd)
cpus=($(/usr/bin/python3 -c "import os; print(*sorted(os.sched_getaffinity(0)))"))
n=${#cpus[@]}
client_cores=${MESSAGEBUS_BENCH_CORES:-${cpus[n - 2]},${cpus[n - 1]}}
service_core=${MESSAGEBUS_BENCH_SERVICE_CORE:-${cpus[n - 3]:-${cpus[0]}}}
. "$here/fake_service.sh"
start_fake_service "$work" --user bench --password bench
taskset -a -p -c "$service_core" "$service_pid" > /dev/null

echo "== vemo messagebus client: idle RSS (a process of its own)"
VEMO_BENCH_URL=$url VEMO_BENCH_CA=$work/ca.pem taskset -c "$client_cores" \
  "$build/bench/bench_messagebus" --benchmark_filter=Idle
echo "== vemo messagebus client: trace round trips ($traces)"
VEMO_BENCH_URL=$url VEMO_BENCH_CA=$work/ca.pem VEMO_BENCH_TRACES=$traces \
  taskset -c "$client_cores" "$build/bench/bench_messagebus" --benchmark_filter=Trace
echo "== Python client (websockets, msgpack, lz4): $traces traces, idle RSS"
taskset -c "$client_cores" /usr/bin/python3 "$here/bench_messagebus.py" "$url" "$work/ca.pem" \
  bench bench "$messages" "$traces"

echo "== receive and decode, $messages messages a run, client on cores $client_cores," \
  "service on core $service_core"
URL=$url CA=$work/ca.pem BUILD=$build HERE=$here MESSAGES=$messages CORES=$client_cores \
  /usr/bin/python3 - <<'PY'
import json, os, statistics, subprocess, tempfile

pairs = int(os.environ.get("MESSAGEBUS_BENCH_PAIRS", "5"))
env = dict(os.environ, VEMO_BENCH_URL=os.environ["URL"], VEMO_BENCH_CA=os.environ["CA"],
           VEMO_BENCH_MESSAGES=os.environ["MESSAGES"])
pin = ["taskset", "-c", os.environ["CORES"]]


def ours(arg, build=os.environ["BUILD"]):
    # The client logs to standard output: the figures go to a file of their own.
    with tempfile.NamedTemporaryFile(suffix=".json") as result:
        subprocess.run(pin + [os.path.join(build, "bench", "bench_messagebus"),
                              f"--benchmark_filter=ReceiveAndDecode/{arg}/",
                              f"--benchmark_out={result.name}", "--benchmark_out_format=json"],
                       env=env, capture_output=True, text=True, check=True)
        with open(result.name) as f:
            return json.load(f)["benchmarks"][0]["items_per_second"]


def python():
    out = subprocess.run(pin + ["/usr/bin/python3",
                                os.path.join(os.environ["HERE"], "bench_messagebus.py"),
                                os.environ["URL"], os.environ["CA"], "bench", "bench",
                                os.environ["MESSAGES"], "0"],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])["messages_per_s"]


SIDES = {"vemo (callback pool)": lambda: ours(1), "vemo (bus thread)": lambda: ours(0),
         "Python": python}
baseline = os.environ.get("MESSAGEBUS_BENCH_BASELINE")
if baseline:
    SIDES = {"baseline (pool)": lambda: ours(1, baseline), **SIDES}
ours_sides = [name for name in SIDES if name != "Python"]
samples = {name: [] for name in SIDES}
for i in range(pairs):
    for name in (list(SIDES) if i % 2 == 0 else list(reversed(SIDES))):
        samples[name].append(SIDES[name]())
print(f"{pairs} pairs, messages/s median [min-max]")
for name, s in samples.items():
    print(f"  {name:<22} {statistics.median(s):9.0f} [{min(s):.0f}-{max(s):.0f}]")
for name in ours_sides:
    r = [a / b for a, b in zip(samples[name], samples["Python"])]
    print(f"  {name} vs Python: {statistics.median(r):.2f}x [{min(r):.2f}-{max(r):.2f}]")
PY
