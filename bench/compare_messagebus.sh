#!/usr/bin/env bash
# The messagebus client beside a Python client (python3-websockets, msgpack, lz4) against one
# loopback websocket service (the tests' fake service): messages per second received and
# decoded, trace round trips p50/p99 as the service measures them, and the RSS of an idle
# connected client.
# Receiving: in-process figure against in-process figure (each client times its own receiving
# of the messages from the service's blast to the last one decoded, shown as seconds per
# message), pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS,
# default the last two CPUs; the service on VEMO_BENCH_SERVER_CPUS, default the third last).
# Ours is measured with callbacks on the callback pool (the default) and on the messagebus
# thread, each against Python. MESSAGEBUS_BENCH_BASELINE=DIR pairs the callback pool of another
# build's bench_messagebus (an earlier commit's) with ours, for a before and after.
# Usage: bench/compare_messagebus.sh [BUILD_DIR] [MESSAGES] [TRACES]
set -euo pipefail
build=${1:-build-rel}
messages=${2:-20000}
traces=${3:-1000}
here=$(cd "$(dirname "$0")" && pwd)
cpus=($(/usr/bin/python3 -c "import os; print(*sorted(os.sched_getaffinity(0)))"))
n=${#cpus[@]}
export VEMO_BENCH_CPUS=${VEMO_BENCH_CPUS:-${cpus[n - 2]},${cpus[n - 1]}}
export VEMO_BENCH_SERVER_CPUS=${VEMO_BENCH_SERVER_CPUS:-${cpus[n - 3]:-${cpus[0]}}}
client_cores=$VEMO_BENCH_CPUS
service_core=$VEMO_BENCH_SERVER_CPUS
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
URL=$url CA=$work/ca.pem BUILD=$build HERE=$here MESSAGES=$messages \
  /usr/bin/python3 - <<'PY'
import itertools, json, os, sys, tempfile
sys.path.insert(0, os.path.join(os.environ["HERE"], "lib"))
import pairs

messages = int(os.environ["MESSAGES"])
env = dict(os.environ, VEMO_BENCH_URL=os.environ["URL"], VEMO_BENCH_CA=os.environ["CA"],
           VEMO_BENCH_MESSAGES=str(messages))
results = tempfile.mkdtemp()
numbers = itertools.count()


def ours(name, arg, build=os.environ["BUILD"]):
    # The client logs to standard output: the figures go to a file of their own.
    result = os.path.join(results, f"{next(numbers)}.json")

    def figure(_out):
        with open(result) as f:
            b = pairs.gbench(f.read())
        os.remove(result)
        return 1 / b["items_per_second"]
    return pairs.Side(name, [os.path.join(build, "bench", "bench_messagebus"),
                             f"--benchmark_filter=ReceiveAndDecode/{arg}/",
                             f"--benchmark_out={result}", "--benchmark_out_format=json"],
                      figure=figure, env=env)


def python_figure(out):
    got = json.loads(out.strip().splitlines()[-1])
    return 1 / got["messages_per_s"]


def python():
    return pairs.Side("Python", ["/usr/bin/python3", os.path.join(os.environ["HERE"],
                                                                  "bench_messagebus.py"),
                                 os.environ["URL"], os.environ["CA"], "bench", "bench",
                                 str(messages), "0"], figure=python_figure)


label = f"receive and decode {messages} messages"
for name, arg in (("vemo (callback pool)", 1), ("vemo (bus thread)", 0)):
    pairs.compare(f"{label}: {name}", ours(name, arg), python(), unit=(1e6, " us/message"),
                  kind="the clients' own rate")
baseline = os.environ.get("MESSAGEBUS_BENCH_BASELINE")
if baseline:
    pairs.compare(f"{label}: before and after", ours("vemo (callback pool)", 1),
                  ours("baseline (callback pool)", 1, baseline), unit=(1e6, " us/message"),
                  kind="the clients' own rate")
PY
