#!/usr/bin/env bash
# The repositories' bandwidth limiter beside curl --limit-rate: each rate downloads a file sized
# for SECONDS at that rate, through `vemo-probe repository download` and through curl (from a
# local web server), and reports elapsed time, the average rate against the goal and the CPU
# time. Then an unlimited copy of a large file beside cp.
# Usage: bench/compare_limiter.sh [BUILD_DIR] [SECONDS] [UNLIMITED_MB]   (default: build, 30, 1024)
set -euo pipefail
build=${1:-build}
seconds=${2:-30}
unlimited_mb=${3:-1024}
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
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>&1
  awk '{printf "%.2f %.2f\n", $1, $2 + $3}' "$work/time"
}

printf '%-10s %-6s %9s %12s %8s %9s\n' rate tool elapsed "avg B/s" "vs goal" "cpu %"
for rate in 100000 1000000 10000000; do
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

head -c $((unlimited_mb << 20)) /dev/urandom >"$work/big"
sync
for tool in vemo cp; do
  rm -f "$work/big.copy"
  if [ "$tool" = vemo ]; then
    read -r elapsed cpu < <(timed "$probe" repository download "file://$work/big" "$work/big.copy")
  else
    read -r elapsed cpu < <(timed cp "$work/big" "$work/big.copy")
  fi
  cmp -s "$work/big" "$work/big.copy" || { echo "$tool: unlimited copy differs" >&2; exit 1; }
  awk -v t="$tool" -v e="$elapsed" -v m="$unlimited_mb" 'BEGIN {
    printf "unlimited %-6s %8.2fs %10.1f MB/s\n", t, e, m * 1.048576 / e }'
done
