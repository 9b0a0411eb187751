#!/usr/bin/env bash
# The service client beside curl against one loopback HTTPS service (the tests' fake service):
# connect time, requests per second on one kept-alive connection, and the client's peak RSS.
# Usage: bench/compare_service_client.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail
build=${1:-build}
requests=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fake_service.sh"
start_fake_service "$work"

echo "== vemo service client"
VEMO_BENCH_URL=$url VEMO_BENCH_CA=$work/ca.pem "$build/bench/bench_service_client"

echo "== curl: connect (TLS handshake done), 20 runs"
for _ in $(seq 20); do
  curl -s -o /dev/null --cacert "$work/ca.pem" -w '%{time_appconnect}\n' "$url/status/200"
done | sort -n | awk '{a[NR]=$1} END {printf "median %.2f ms\n", a[int((NR+1)/2)]*1000}'

echo "== curl: $requests requests on one kept-alive connection"
urls=()
for _ in $(seq "$requests"); do urls+=("$url/status/200"); done
start=$(date +%s.%N)
/usr/bin/time -f "curl max RSS %M KiB" curl -s --cacert "$work/ca.pem" "${urls[@]}" > /dev/null
end=$(date +%s.%N)
awk -v n="$requests" -v s="$start" -v e="$end" 'BEGIN {printf "%.0f requests/s\n", n/(e-s)}'
