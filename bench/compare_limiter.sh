#!/usr/bin/env bash
# The repositories' bandwidth limiter beside curl --limit-rate: each rate downloads a file sized
# for SECONDS at that rate, through `vemo-probe repository download` and through curl (from a
# local web server), and reports elapsed time, the average rate against the goal and the CPU
# time. Then an unlimited copy of a large file beside cp: the two in turns ROUNDS times (each
# after a sync, the source in the page cache, the copy removed), the median time of each with
# the spread (fastest-slowest) and the ratio of the medians. VEMO_BENCH_CPUS (a taskset list
# such as 4-7) pins both sides.
# Usage: bench/compare_limiter.sh [BUILD_DIR] [SECONDS] [UNLIMITED_MB] [ROUNDS] [WHAT]
#        (default: build, 30, 1024, 5, all; WHAT: rates, unlimited)
set -euo pipefail
build=${1:-build}
seconds=${2:-30}
unlimited_mb=${3:-1024}
rounds=${4:-5}
what=${5:-all}
pin=()
[ -n "${VEMO_BENCH_CPUS:-}" ] && pin=(taskset -c "$VEMO_BENCH_CPUS")
probe=$(realpath "$build/bin/vemo-probe")
work=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_limiter.XXXXXX")
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid"; rm -rf "$work"' EXIT

# curl limits HTTP transfers only (file:// URLs ignore --limit-rate): a local web server serves
# the same file to it, on a port the kernel picks.
/usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory "$work" 0 >"$work/server.log" 2>&1 &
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

[ "$what" = unlimited ] || printf '%-10s %-6s %9s %12s %8s %9s\n' rate tool elapsed "avg B/s" \
  "vs goal" "cpu %"
for rate in 100000 1000000 10000000; do
  [ "$what" = unlimited ] && break
  bytes=$((rate * seconds))
  head -c "$bytes" /dev/urandom >"$work/src"
  for tool in vemo curl; do
    rm -f "$work/dst"
    if [ "$tool" = vemo ]; then
      read -r elapsed cpu < <(timed "$probe" repository download "file://$work/src" "$work/dst" \
        --max-bandwidth "$rate")
    else
      read -r elapsed cpu < <(timed curl -s --limit-rate "$rate" -o "$work/dst" \
        "http://127.0.0.1:$port/src")
    fi
    cmp -s "$work/src" "$work/dst" || { echo "$tool: copy differs at rate $rate" >&2; exit 1; }
    awk -v r="$rate" -v t="$tool" -v e="$elapsed" -v c="$cpu" -v b="$bytes" 'BEGIN {
      avg = b / e; printf "%-10d %-6s %8.2fs %12.0f %7.1f%% %8.2f%%\n", r, t, e, avg,
        (avg / r - 1) * 100, c / e * 100 }'
  done
done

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
