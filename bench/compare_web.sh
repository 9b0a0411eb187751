#!/usr/bin/env bash
# The agent's web server beside nginx (nginx-light, access log off), both serving one directory
# on loopback: wrk -t2 -c64 -d10s on a 4 KiB static file with 1 and 4 workers (nginx: worker
# processes), our index page "/" likewise, the p99 latency of each, and MB/s of one download of
# a large file with curl.
# Usage: bench/compare_web.sh [BUILD_DIR]   (a RelWithDebInfo tree, default build-rel)
#   WEB_BENCH_SECONDS (10): wrk duration; WEB_BENCH_BIG_MB (500): size of the large file.
# Each server is started here on a free port and stopped at the end; never a system service.
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
exec /usr/bin/python3 - "$build" "$src" <<'PY'
import os, re, shutil, socket, subprocess, sys, tempfile, time

build, src = sys.argv[1], sys.argv[2]
seconds = int(os.environ.get("WEB_BENCH_SECONDS", "10"))
big_mb = int(os.environ.get("WEB_BENCH_BIG_MB", "500"))
work = tempfile.mkdtemp(prefix="vemo_bench_web_")
static = os.path.join(work, "static")
shutil.copytree(os.path.join(src, "data/vemoagent_data/common/webserver"), static)
with open(os.path.join(static, "file4k.bin"), "wb") as f:
    f.write(os.urandom(4096))
block = os.urandom(1 << 20)
with open(os.path.join(static, "big.bin"), "wb") as f:
    for _ in range(big_mb):
        f.write(block)
os.chmod(work, 0o755)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        assert proc.poll() is None, "server ended"
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start")


def wrk(url):
    out = subprocess.run(["wrk", "-t2", "-c64", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: (.*)", out)
    return rate, p99, (errors.group(1) if errors else "0") + (", " + sock.group(1) if sock else "")


def download(url):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}",
                          url], capture_output=True, text=True, check=True).stdout.split()
    assert int(out[1]) == big_mb << 20, out
    return float(out[0]) / 1e6


def ours(workers):
    port = free_port()
    proc = subprocess.Popen([os.path.join(build, "bench", "web_serve"), static, str(port),
                             str(workers)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        wait_port(port, proc)
        base = f"http://127.0.0.1:{port}"
        return {"static": wrk(base + "/files/file4k.bin"), "index": wrk(base + "/"),
                "big": download(base + "/files/big.bin")}
    finally:
        proc.stdin.close()
        proc.wait(30)


def nginx(workers):
    port = free_port()
    prefix = os.path.join(work, f"nginx{workers}")
    os.makedirs(prefix, exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
master_process on;
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    root {static};
    location /files/ {{ alias {static}/; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf], stdout=subprocess.DEVNULL)
    try:
        wait_port(port, proc)
        base = f"http://127.0.0.1:{port}"
        return {"static": wrk(base + "/files/file4k.bin"), "big": download(base + "/files/big.bin")}
    finally:
        proc.terminate()
        proc.wait(30)


try:
    print(f"wrk -t2 -c64 -d{seconds}s on loopback; {os.cpu_count()} CPUs")
    print(f"{'server':<22}{'workers':>8}{'req/s':>12}{'p99':>10}  errors   {big_mb} MB file")
    rows = []
    for w in (1, 4):
        o, n = ours(w), nginx(w)
        rows.append((w, o, n))
        print(f"{'vemo-agent 4 KiB':<22}{w:>8}{o['static'][0]:>12.0f}{o['static'][1]:>10}  "
              f"{o['static'][2]:<8} {o['big']:.0f} MB/s")
        print(f"{'vemo-agent /':<22}{w:>8}{o['index'][0]:>12.0f}{o['index'][1]:>10}  {o['index'][2]}")
        print(f"{'nginx 4 KiB':<22}{w:>8}{n['static'][0]:>12.0f}{n['static'][1]:>10}  "
              f"{n['static'][2]:<8} {n['big']:.0f} MB/s")
    for w, o, n in rows:
        print(f"static rate vs nginx, {w} worker(s): {o['static'][0] / n['static'][0]:.2f}x")
finally:
    shutil.rmtree(work, ignore_errors=True)
PY
