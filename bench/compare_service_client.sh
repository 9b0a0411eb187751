#!/usr/bin/env bash
# The service client beside curl against one loopback HTTPS service (the tests' fake service):
# connect time, requests per second on one kept-alive connection, and the client's peak RSS.
# Usage: bench/compare_service_client.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail
build=${1:-build}
requests=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Bench-CA \
  -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > ext.cnf
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 \
  -extfile ext.cnf 2>/dev/null
/usr/bin/python3 "$here/../tests/peers/fake_service.py" --port-file port --record /dev/null \
  --cert srv.pem --key srv.key > service.log 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -s port ] && break; sleep 0.1; done
url="https://127.0.0.1:$(cat port)"
cd - > /dev/null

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
