#!/usr/bin/env bash
# zsync control files and patching beside the zsync tools, on one file of random bytes (page
# cache warm):
#  - control file creation: `vemo-probe zsync make` beside `zsyncmake` at the same block size;
#  - patching from a seed with 0 %, 1 % and 30 % of its bytes changed (one changed run in every
#    megabyte), the rest fetched from nginx on loopback: `vemo-probe zsync patch --remote-url`
#    beside `zsync -i seed`, both with zsyncmake's control file.
# Whole process against whole process; pairs, pinning and figures by bench/lib/pairs.py
# (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS; nginx on VEMO_BENCH_SERVER_CPUS), with the body bytes each
# side fetched (from nginx's access log). Every control file must be read back by the zsync
# client (ours as well as zsyncmake's), every patched result must have the original's SHA-1.
# Peak RSS of each side by GNU time.
# Usage: bench/compare_zsync.sh [BUILD_DIR]   (default build-rel; it must contain bin/vemo-probe)
#   ZSYNC_BENCH_MB (256) file size, ZSYNC_BENCH_CHANGED ("0 1 30") the cases.
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import hashlib, os, random, shutil, signal, socket, subprocess, sys, tempfile, time

build, here = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(here, "lib"))
import pairs

probe = os.path.join(build, "bin", "vemo-probe")
size_mb = int(os.environ.get("ZSYNC_BENCH_MB", "256"))
cases = [int(c) for c in os.environ.get("ZSYNC_BENCH_CHANGED", "0 1 30").split()]
work = tempfile.mkdtemp(prefix="vemo_bench_zsync_")
os.chmod(work, 0o755)
www = os.path.join(work, "www")
ngx = os.path.join(work, "nginx")
for d in (www, ngx, *(os.path.join(ngx, n) for n in ("body", "proxy", "fastcgi", "uwsgi", "scgi"))):
    os.makedirs(d, mode=0o755)
target = os.path.join(www, "f.bin")
subprocess.run(["/usr/bin/python3", os.path.join(here, "make_random_file.py"), target,
                str(size_mb), "11"], check=True)
os.chmod(target, 0o644)
with open(target, "rb") as f:
    want = hashlib.sha1(f.read()).hexdigest()
bs = 4096


# Control files: the same block size on both sides; each must let the zsync client rebuild the
# file from itself (every block found locally, nothing fetched).
ours_zs, zm_zs = os.path.join(work, "ours.zsync"), os.path.join(www, "f.bin.zsync")
rebuilt = os.path.join(work, "rebuilt")


def control_file(path):
    def check(_out):
        if os.path.exists(rebuilt):
            os.remove(rebuilt)
        subprocess.run(["zsync", "-q", "-i", target, "-o", rebuilt, path], check=True,
                       cwd=work, capture_output=True)
        with open(rebuilt, "rb") as f:
            if hashlib.sha1(f.read()).hexdigest() != want:
                raise SystemExit(f"{path}: the file rebuilt from it differs")
    return check


pairs.compare(f"control file of {size_mb} MB, block size {bs}",
              pairs.Side("vemo-probe zsync make", [probe, "zsync", "make", target, ours_zs],
                         check=control_file(ours_zs), peak_rss=True),
              pairs.Side(f"zsyncmake -b {bs}", ["zsyncmake", "-b", str(bs), "-u", "f.bin",
                                                 "-o", zm_zs, target],
                         check=control_file(zm_zs), peak_rss=True))
os.chmod(zm_zs, 0o644)

port_socket = socket.socket()
port_socket.bind(("127.0.0.1", 0))
port = port_socket.getsockname()[1]
port_socket.close()
with open(os.path.join(ngx, "nginx.conf"), "w") as f:
    f.write(f"""daemon off;
master_process on;
worker_processes 1;
pid {ngx}/nginx.pid;
error_log {ngx}/error.log;
events {{ worker_connections 256; }}
http {{
  log_format bytes '$request_uri $status $body_bytes_sent';
  access_log {ngx}/access.log bytes;
  sendfile on;
  client_body_temp_path {ngx}/body;
  proxy_temp_path {ngx}/proxy;
  fastcgi_temp_path {ngx}/fastcgi;
  uwsgi_temp_path {ngx}/uwsgi;
  scgi_temp_path {ngx}/scgi;
  default_type application/octet-stream;
  server {{ listen 127.0.0.1:{port}; root {www}; }}
}}
""")
nginx = subprocess.Popen(pairs.pinned_server(["nginx", "-p", ngx, "-c",
                                             os.path.join(ngx, "nginx.conf"), "-e",
                                             os.path.join(ngx, "error.log")]))
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        break
    except OSError:
        time.sleep(0.1)
access_log = os.path.join(ngx, "access.log")


def fetched():
    """Requests for f.bin and their body bytes since the log was emptied. nginx writes a line
    once its response is sent, which is before the client has read all of it."""
    requests = body = 0
    with open(access_log) as f:
        for entry in f:
            uri, _status, sent = entry.split()
            if uri == "/f.bin":
                requests += 1
                body += int(sent)
    return requests, body


seed = os.path.join(work, "seed")
out = os.path.join(work, "out")
url = f"http://127.0.0.1:{port}/f.bin"
SIDES = {"vemo-probe zsync patch": [probe, "zsync", "patch", zm_zs, out, "--local", seed,
                                    "--keep-files", "--remote-url", url],
         "zsync -i seed": ["zsync", "-q", "-i", seed, "-o", out, url + ".zsync"]}
try:
    for pct in cases:
        shutil.copyfile(target, seed)
        r = random.Random(12 + pct)
        run = pct * 10000  # bytes of each megabyte
        with open(seed, "r+b") as f:
            for mb in range(size_mb if run else 0):
                f.seek(mb * 1000000 + r.randrange(0, 1000000 - run + 1))
                f.write(r.randbytes(run))
        with open(seed, "rb") as f:
            f.read()
        got_bytes = {}

        def fresh():
            for stale in (out, out + ".zs-old", out + ".part"):
                if os.path.exists(stale):
                    os.remove(stale)
            open(access_log, "w").close()

        def patched(name):
            def check(_out):
                with open(out, "rb") as f:
                    if hashlib.sha1(f.read()).hexdigest() != want:
                        sys.exit(f"{name}: wrong result at {pct} % changed")
                time.sleep(0.2)  # nginx's last log line
                got_bytes[name] = fetched()
            return check

        pairs.compare(f"patching {size_mb} MB, {pct} % changed, from nginx on loopback",
                      *(pairs.Side(name, argv, prepare=fresh, check=patched(name), peak_rss=True)
                        for name, argv in SIDES.items()))
        for name, (req, body) in got_bytes.items():
            print(f"  {name:<28} {req:5d} requests {body:11d} bytes (the last run)")
finally:
    nginx.send_signal(signal.SIGTERM)
    nginx.wait()
    shutil.rmtree(work)
PY
