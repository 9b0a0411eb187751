#!/usr/bin/env bash
# Patching a 1 GB file with 5 % changed (2,000 runs of 25,000 bytes) from nginx (nginx-light on
# loopback, access log on): `vemo-probe zsync patch --remote-url` (the HTTP range patcher,
# 30 ranges a request) beside the zsync client on the same seed and control file (zsyncmake,
# block size 4096). For each: wall time, requests and body bytes from nginx's access log.
# Goal: at least as fast, fetching no more bytes than the zsync client. Whole process against
# whole process; pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS,
# VEMO_BENCH_CPUS; nginx on VEMO_BENCH_SERVER_CPUS); every result must have the original's SHA-1.
# Usage: bench/compare_http_patch.sh [BUILD_DIR]   (default build-rel; it must contain bin/vemo-probe)
set -euo pipefail
build=${1:-build-rel}
probe=$(realpath "$build/bin/vemo-probe")
work=${VEMO_BENCH_DIR:-${TMPDIR:-/tmp}/vemo_bench_http_patch}
mkdir -p "$work/www" "$work/nginx"
chmod 755 "$work" "$work/www"
file=$work/www/f.bin
/usr/bin/python3 "$(dirname "$0")/make_random_file.py" "$file" 1000 11
chmod 644 "$file"
if [ ! -f "$work/seed.orig" ]; then
  /usr/bin/python3 -c "
import random, shutil, sys
shutil.copyfile(sys.argv[1], sys.argv[2])
r = random.Random(12)
with open(sys.argv[2], 'r+b') as f:
    for i in range(2000):
        f.seek(i * 500000 + r.randrange(0, 400000))
        f.write(r.randbytes(25000))" "$file" "$work/seed.orig"
fi
[ -f "$work/www/f.bin.zsync" ] || zsyncmake -b 4096 -u f.bin -o "$work/www/f.bin.zsync" "$file"
want=$(sha1sum < "$file" | cut -c1-40)

port=$(/usr/bin/python3 -c "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
n=$work/nginx
mkdir -p "$n/body" "$n/proxy" "$n/fastcgi" "$n/uwsgi" "$n/scgi"
cat > "$n/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
pid $n/nginx.pid;
error_log $n/error.log;
events { worker_connections 256; }
http {
  log_format bytes '\$request_uri \$status \$body_bytes_sent';
  access_log $n/access.log bytes;
  sendfile on;
  client_body_temp_path $n/body;
  proxy_temp_path $n/proxy;
  fastcgi_temp_path $n/fastcgi;
  uwsgi_temp_path $n/uwsgi;
  scgi_temp_path $n/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
taskset -c "${VEMO_BENCH_SERVER_CPUS:-1,2}" nginx -p "$n" -c "$n/nginx.conf" -e "$n/error.log" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
cat "$file" "$work/seed.orig" > /dev/null

# (not exec: the trap stops nginx)
/usr/bin/python3 - "$(cd "$(dirname "$0")" && pwd)" "$probe" "$work" "$port" "$want" <<'PY'
import hashlib, os, shutil, sys, time
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs

probe, work, port, want = sys.argv[2:6]
url = f"http://127.0.0.1:{port}/f.bin"
log = os.path.join(work, "nginx", "access.log")
out = os.path.join(work, "out")
fetched = {}


def fresh():
    shutil.copyfile(os.path.join(work, "seed.orig"), os.path.join(work, "seed"))
    for stale in (out, out + ".zs-old"):
        if os.path.exists(stale):
            os.remove(stale)
    open(log, "w").close()


def patched(name):
    def check(_out):
        with open(out, "rb") as f:
            if hashlib.sha1(f.read()).hexdigest() != want:
                raise SystemExit(f"{name}: wrong result")
        time.sleep(0.2)  # nginx writes its log line once the response is sent
        requests = body = 0
        with open(log) as f:
            for entry in f:
                uri, _status, sent = entry.split()
                if uri == "/f.bin":
                    requests, body = requests + 1, body + int(sent)
        fetched[name] = (requests, body)
    return check


SIDES = {"vemo-probe zsync patch --remote-url":
         [probe, "zsync", "patch", os.path.join(work, "www", "f.bin.zsync"), out, "--local",
          os.path.join(work, "seed"), "--keep-files", "--remote-url", url],
         "zsync -i seed": ["zsync", "-q", "-i", os.path.join(work, "seed"), "-o", out,
                           url + ".zsync"]}
pairs.compare("patching 1 GB, 5 % changed, from nginx on loopback",
              *(pairs.Side(name, argv, prepare=fresh, check=patched(name))
                for name, argv in SIDES.items()))
for name, (requests, body) in fetched.items():
    print(f"  {name:<36} {requests:6d} requests {body:12d} bytes (the last run)")
PY
