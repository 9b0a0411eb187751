# Sourced by the comparison scripts: a private directory `work`, removed at exit with the service
# in it; start_fake_service WORK [ARGS...] makes a CA and a server certificate for 127.0.0.1 in
# WORK, starts the tests' fake service with them (and ARGS) on a free loopback port and sets `url`
# (https://127.0.0.1:PORT) and `service_pid`.
work=$(mktemp -d)
service_pid=
fake_service_cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap fake_service_cleanup EXIT

start_fake_service() {
  local work=$1
  shift
  (
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
      -subj /CN=Bench-CA -addext basicConstraints=critical,CA:TRUE 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > ext.cnf
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 \
      -extfile ext.cnf 2>/dev/null
  )
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../tests/peers/fake_service.py" \
    --port-file "$work/port" --record /dev/null --cert "$work/srv.pem" --key "$work/srv.key" \
    "$@" > "$work/service.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  url="https://127.0.0.1:$(cat "$work/port")"
}
