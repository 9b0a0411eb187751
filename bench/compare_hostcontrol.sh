#!/usr/bin/env bash
# A daemon call on 1,000 hosts through the host-control layer, maxConnections 50, the client
# daemons (fake services on loopback, eight processes, each answering after 50 ms) reached over
# TLS with the host key: the wall time beside the ideal ceil(1000/50) x 50 ms, and the most
# threads the process ran meanwhile (sampled every 5 ms from /proc); then the scheduler alone
# (bench_hostcontrol_scheduler: jobs that sleep 50 ms in place of a daemon call).
# Usage: bench/compare_hostcontrol.sh [BUILD_DIR] [HOSTS] [MAX_CONNECTIONS] [DELAY_S] [DAEMONS]
set -euo pipefail
build=${1:-build-rel}
hosts=${2:-1000}
max=${3:-50}
delay=${4:-0.05}
daemons=${5:-8}
here=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) ;; *) build=$here/$build ;; esac
dir=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_hc.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=BenchCA \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>/dev/null
# An EC key: the daemons' handshakes are not what is measured.
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout d.key -out d.csr \
  -subj /CN=daemon 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > d.ext
openssl x509 -req -in d.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out d.pem -days 2 \
  -extfile d.ext 2>/dev/null
key=0123456789abcdef0123456789abcdef
for i in $(seq 1 "$daemons"); do
  /usr/bin/python3 "$here/tests/peers/fake_service.py" --port-file "port$i" --record "rec$i" \
    --cert d.pem --key d.key --daemon answer --daemon-delay "$delay" --user "" \
    --password "$key" --server-header "vemoclientd 4.3.0.0" > "log$i" 2>&1 &
  pids+=($!)
done
for i in $(seq 1 "$daemons"); do
  while [ ! -s "port$i" ]; do sleep 0.05; done
done
cat > run.py <<'PY'
import math, os, sys, threading, time
from VEMO.Backend.HostControl import HostControlBackend

env = os.environ
hosts, maximum = int(env["BENCH_HOSTS"]), int(env["BENCH_MAX"])
delay, key = float(env["BENCH_DELAY"]), env["BENCH_KEY"]
ports = [int(open(name).read()) for name in sorted(os.listdir(".")) if name.startswith("port")]


class Store:
    """The hosts and their daemon ports, as a storage backend answers them."""

    def host_getObjects(self, attributes=[], **filter):
        ids = filter.get("id") or ["h%04d.example.org" % i for i in range(hosts)]
        return [{"type": "VemoClient", "id": i, "ipAddress": "127.0.0.1", "vemoHostKey": key}
                for i in ids]

    def configState_getObjects(self, attributes=[], **filter):
        n = int(filter["objectId"][1:5])
        return [{"type": "ConfigState", "configId": filter["configId"],
                 "objectId": filter["objectId"], "values": [ports[n % len(ports)]]}]


def threads():
    with open("/proc/self/status") as f:
        return int(next(l for l in f if l.startswith("Threads:")).split()[1])


layer = HostControlBackend(Store(), maxConnections=maximum, caCertFile="ca.pem", hostRpcTimeout=15)
base, most, done = threads(), [0], threading.Event()


def sample():
    while not done.is_set():
        most[0] = max(most[0], threads())
        time.sleep(0.005)


sampler = threading.Thread(target=sample)
sampler.start()
cpu = os.times()
start = time.perf_counter()
outcome = layer.hostControl_uptime([])
wall = time.perf_counter() - start
cpu = sum(os.times()[:2]) - sum(cpu[:2])
done.set()
sampler.join()
failed = [h for h, o in outcome.items() if o["error"]]
ideal = math.ceil(hosts / maximum) * delay
print(f"{hosts} hosts, maxConnections {maximum}, daemons answering in {delay * 1000:.0f} ms: "
      f"{wall:.3f} s (ideal {ideal:.3f} s, overhead {(wall / ideal - 1) * 100:.0f} %), "
      f"{len(failed)} failed, threads {base} before, at most {most[0]} "
      f"({most[0] - base} beyond the start), {cpu:.2f} s CPU in this process, "
      f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
PY
BENCH_HOSTS=$hosts BENCH_MAX=$max BENCH_DELAY=$delay BENCH_KEY=$key \
  ${BENCH_WRAP:-} "$build/bin/vemo-script" -l 0 run run.py
"$build/bench/bench_hostcontrol_scheduler"
