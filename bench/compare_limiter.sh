#!/usr/bin/env bash
# The repositories' bandwidth limiter beside curl --limit-rate, both reading the same file over
# the same transport (HTTP from one local web server): for each rate (100 kB/s, 1 MB/s,
# 10 MB/s) and size (SIZES_MB, by default 1, 10 and 100 MB of 1,000,000 bytes) the rate reached
# in the first second (bytes written when one second has passed since the start) and over the
# whole transfer, each against the goal, and the CPU time. Then an unlimited copy of a large
# file beside cp: the two in turns ROUNDS times (each after a sync, the source in the page
# cache, the copy removed), the median time of each with the spread (fastest-slowest) and the
# ratio of the medians. VEMO_BENCH_CPUS (a taskset list such as 4-7) pins both sides;
# VEMO_BENCH_PARALLEL=1 runs every limited transfer at once (they wait far more than they
# work; 100 MB at 100 kB/s alone takes 1000 s). VEMO_BENCH_TRANSPORT=file has the limiter read
# file:// instead (curl stays on HTTP, which it alone limits), to tell the limiter from the
# HTTP path. VEMO_BENCH_PIECES=N has the web server send every body in chunks of N bytes
# (chunked transfer encoding), which the client library hands over piece by piece, as a slow
# or distant network does.
# Usage: bench/compare_limiter.sh [BUILD_DIR] [SIZES_MB] [UNLIMITED_MB] [ROUNDS] [WHAT]
#        (default: build, "1 10 100", 1024, 5, all; WHAT: rates, unlimited)
set -euo pipefail
build=${1:-build}
sizes_mb=${2:-1 10 100}
unlimited_mb=${3:-1024}
rounds=${4:-5}
what=${5:-all}
pin=()
[ -n "${VEMO_BENCH_CPUS:-}" ] && pin=(taskset -c "$VEMO_BENCH_CPUS")
probe=$(realpath "$build/bin/vemo-probe")
work=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_limiter.XXXXXX")
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid"; rm -rf "$work"' EXIT

# curl limits HTTP transfers only (file:// URLs ignore --limit-rate): one local web server serves
# the same files to both sides, on a port the kernel picks.
if [ -n "${VEMO_BENCH_PIECES:-}" ]; then
  /usr/bin/python3 -u - "$work" "$VEMO_BENCH_PIECES" >"$work/server.log" 2>&1 <<'PY' &
import http.server, os, sys
root, piece = sys.argv[1], int(sys.argv[2])
class Pieces(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        path = os.path.join(root, os.path.basename(self.path))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        with open(path, "rb") as f:
            while data := f.read(piece):
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        self.wfile.write(b"0\r\n\r\n")
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pieces)
print(f"Serving HTTP on 127.0.0.1 port {server.server_address[1]}", flush=True)
server.serve_forever()
PY
else
  /usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory "$work" 0 >"$work/server.log" 2>&1 &
fi
server_pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "web server did not start" >&2; exit 1; }

# Runs a command; prints "<elapsed s> <user+sys s>".
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" "${pin[@]}" "$@" >/dev/null 2>&1
  awk '{printf "%.2f %.2f\n", $1, $2 + $3}' "$work/time"
}

# One limited transfer: "<tool> <rate> <MB>" in, a line of figures out. The first second is
# read off the destination's size (and any part file beside it) one second after the start.
limited() {
  local tool=$1 rate=$2 mb=$3 tag="$1-$2-$3"
  local src="$work/src-$mb" dst="$work/dst-$tag"
  local cmd
  if [ "$tool" = vemo ]; then
    cmd=("$probe" repository download "http://127.0.0.1:$port/src-$mb" "$dst" --max-bandwidth "$rate")
    [ "${VEMO_BENCH_TRANSPORT:-http}" = file ] &&
      cmd=("$probe" repository download "file://$src" "$dst" --max-bandwidth "$rate")
  else
    cmd=(curl -s --limit-rate "$rate" -o "$dst" "http://127.0.0.1:$port/src-$mb")
  fi
  /usr/bin/python3 - "$tool" "$rate" "$mb" "$dst" "${pin[@]}" "${cmd[@]}" <<'PY'
import glob, os, resource, subprocess, sys, time
tool, rate, mb, dst, cmd = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:]
size = mb * 1000000
start = time.monotonic()
child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
first, ended = None, None
while True:
    pid, status, usage = os.wait4(child.pid, os.WNOHANG)
    if pid:
        ended = time.monotonic()
        break
    left = start + 1.0 - time.monotonic()
    if left <= 0:
        break
    time.sleep(min(left, 0.005))
if not ended:
    first = sum(os.path.getsize(f) for f in [dst] + glob.glob(glob.escape(dst) + ".*")
                if os.path.exists(f))
    _, status, usage = os.wait4(child.pid, 0)
    ended = time.monotonic()
elapsed = ended - start
child.returncode = 0  # reaped here, not by subprocess
if os.waitstatus_to_exitcode(status) != 0 or os.path.getsize(dst) != size:
    sys.exit(f"{tool}: transfer of {mb} MB at {rate} B/s failed")
if first is None:  # done within the first second
    first, span = size, elapsed
else:
    span = 1.0
whole = size / elapsed
print(f"{rate:<10d} {mb:>4d}MB {tool:<6} {elapsed:8.2f}s {first / span:12.0f} {(first / span / rate - 1) * 100:+7.1f}%"
      f" {whole:12.0f} {(whole / rate - 1) * 100:+7.1f}% {(usage.ru_utime + usage.ru_stime) / elapsed * 100:7.2f}%")
PY
  cmp -s "$src" "$dst" || { echo "$tool: copy differs at rate $rate, $mb MB" >&2; exit 1; }
  rm -f "$dst"
}

if [ "$what" != unlimited ]; then
  for mb in $sizes_mb; do head -c $((mb * 1000000)) /dev/urandom >"$work/src-$mb"; done
  printf '%-10s %6s %-6s %9s %12s %8s %12s %8s %8s\n' rate size tool elapsed "1st s B/s" \
    "vs goal" "whole B/s" "vs goal" "cpu"
  jobs_out=()
  job_pids=()
  for rate in 100000 1000000 10000000; do
    for mb in $sizes_mb; do
      for tool in vemo curl; do
        if [ "${VEMO_BENCH_PARALLEL:-}" = 1 ]; then
          limited "$tool" "$rate" "$mb" >"$work/out-$tool-$rate-$mb" &
          jobs_out+=("$work/out-$tool-$rate-$mb")
          job_pids+=($!)
        else
          limited "$tool" "$rate" "$mb"
        fi
      done
    done
  done
  if [ "${VEMO_BENCH_PARALLEL:-}" = 1 ]; then
    # (Not a bare wait: the web server is a child too.)
    for pid in "${job_pids[@]}"; do wait "$pid"; done
    cat "${jobs_out[@]}"
  fi
fi

[ "$what" = rates ] && exit 0
head -c $((unlimited_mb << 20)) /dev/urandom >"$work/big"
cat "$work/big" >/dev/null
times=()
for round in $(seq "$rounds"); do
  for tool in vemo cp; do
    rm -f "$work/big.copy"
    sync
    if [ "$tool" = vemo ]; then
      read -r elapsed cpu < <(timed "$probe" repository download "file://$work/big" "$work/big.copy")
    else
      read -r elapsed cpu < <(timed cp "$work/big" "$work/big.copy")
    fi
    # The first round only checks the copies.
    [ "$round" -gt 1 ] || cmp -s "$work/big" "$work/big.copy" ||
      { echo "$tool: unlimited copy differs" >&2; exit 1; }
    times+=("$elapsed")
  done
done
/usr/bin/python3 - "$unlimited_mb" "${VEMO_BENCH_CPUS:-}" "${times[@]}" <<'PY'
import statistics as st, sys
mb, pinned, t = int(sys.argv[1]), sys.argv[2], [float(x) for x in sys.argv[3:]]
sides = {"vemo": t[0::2], "cp": t[1::2]}
print(f"unlimited copy of {mb} MiB, {len(t) // 2} pairs, pinned to {pinned or 'none'}")
for name, w in sides.items():
    m = st.median(w)
    print(f"unlimited {name:<6} {m:8.2f}s ({min(w):.2f}-{max(w):.2f}) {mb * 1.048576 / m:10.1f} MB/s")
print(f"vemo at {st.median(sides['cp']) / st.median(sides['vemo']):.2f}x cp (medians)")
PY
