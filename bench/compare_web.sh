#!/usr/bin/env bash
# The agent's web server beside nginx (nginx-light, access log off), both serving one directory
# on loopback and pinned to the same CPUs (VEMO_BENCH_SERVER_CPUS): wrk -t2 -c64 -d10s on a
# 4 KiB static file with 1 and 4 workers (nginx: worker processes), with the p99 latency of each,
# and one download of a large file with curl. Pairs, pinning of the clients and figures by
# bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS): wrk's own rate (as seconds per
# request) against wrk's own rate, curl's whole process against curl's whole process. Every wrk
# run must be free of errors and non-2xx answers, every download must have the file's digest.
# Our index page "/" (nginx has none) is measured on our side only, once per worker count. Each
# run gets a freshly started server (ours dies of SIGPIPE when wrk leaves in the middle of a
# file, so one process would not outlive a run).
# Usage: bench/compare_web.sh [BUILD_DIR]   (a RelWithDebInfo tree, default build-rel)
#   WEB_BENCH_SECONDS (10): wrk duration; WEB_BENCH_BIG_MB (500): size of the large file.
# Each server is started here on a free port and stopped at the end; never a system service.
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
exec /usr/bin/python3 - "$build" "$src" <<'PY'
import hashlib, os, re, shutil, socket, statistics, subprocess, sys, tempfile, time

build, src = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(src, "bench", "lib"))
import pairs
seconds = int(os.environ.get("WEB_BENCH_SECONDS", "10"))
big_mb = int(os.environ.get("WEB_BENCH_BIG_MB", "500"))
work = tempfile.mkdtemp(prefix="vemo_bench_web_")
static = os.path.join(work, "static")
shutil.copytree(os.path.join(src, "data/vemoagent_data/common/webserver"), static)
with open(os.path.join(static, "file4k.bin"), "wb") as f:
    f.write(os.urandom(4096))
block = os.urandom(1 << 20)
big_digest = hashlib.md5()
with open(os.path.join(static, "big.bin"), "wb") as f:
    for _ in range(big_mb):
        f.write(block)
        big_digest.update(block)
big_digest = big_digest.hexdigest()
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


WRK = ["wrk", "-t2", "-c64", f"-d{seconds}s", "--latency"]


def wrk_rate(out):
    return float(re.search(rb"Requests/sec:\s+([\d.]+)", out).group(1))


def wrk_p99(out):
    return re.search(rb"^\s+99%\s+(\S+)", out, re.M).group(1).decode()


def wrk_clean(out):
    errors = re.search(rb"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(rb"Socket errors: (.*)", out)
    if errors or sock:
        raise SystemExit(f"wrk: {(errors or sock).group(0).decode()}")


class Fresh:
    """A server started afresh before each run of a side and stopped after it, alike for both
    servers: the bench server dies of SIGPIPE when wrk leaves in the middle of a file it
    sends, so one process would not outlive a run."""

    def __init__(self, start, stop, workers):
        self.start, self.stop, self.workers, self.proc, self.base = start, stop, workers, None, None

    def prepare(self):
        self.proc, self.base = self.start(self.workers)

    def done(self):
        self.stop(self.proc)
        self.proc = None


def served(server, name):
    # wrk's figure: seconds per request from its own count
    def check(out):
        server.done()
        wrk_clean(out)
    return pairs.Side(name, lambda: WRK + [server.base + "/files/file4k.bin"],
                      prepare=server.prepare, check=check,
                      figure=lambda out: 1 / wrk_rate(out))


def whole_file(out):
    if out.split()[0].decode() != big_digest:
        raise SystemExit(f"download digest {out!r}, {big_digest} expected")


def download(server, name):
    def check(out):
        server.done()
        whole_file(out)
    return pairs.Side(name, lambda: ["sh", "-c", f"curl -s {server.base}/files/big.bin | md5sum"],
                      prepare=server.prepare, check=check)


def start_ours(workers):
    port = free_port()
    proc = subprocess.Popen(pairs.pinned_server([os.path.join(build, "bench", "web_serve"),
                                                 static, str(port), str(workers)]),
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    wait_port(port, proc)
    return proc, f"http://127.0.0.1:{port}"


def stop_ours(proc):
    proc.stdin.close()
    proc.wait(30)


def start_nginx(workers):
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
    proc = subprocess.Popen(pairs.pinned_server(["nginx", "-p", prefix, "-c", conf]),
                            stdout=subprocess.DEVNULL)
    wait_port(port, proc)
    return proc, f"http://127.0.0.1:{port}"


def stop_nginx(proc):
    proc.terminate()
    proc.wait(30)


servers = []
try:
    print(f"wrk -t2 -c64 -d{seconds}s on loopback; servers on CPUs {pairs.server_cpus()}")
    for w in (1, 4):
        ours, nginx = Fresh(start_ours, stop_ours, w), Fresh(start_nginx, stop_nginx, w)
        servers = [ours, nginx]
        sides = [served(ours, "vemo-agent 4 KiB"), served(nginx, "nginx 4 KiB")]
        pairs.compare(f"static 4 KiB file, {w} worker(s)", *sides, unit=(1e6, " us/request"),
                      kind="wrk's rate")
        for side in sides:
            p99 = [wrk_p99(out) for out in side.outputs]
            rates = [wrk_rate(out) for out in side.outputs]
            print(f"  {side.name:<28} {statistics.median(rates):.0f} requests/s, "
                  f"p99 of the runs {' '.join(p99)}")
        pairs.compare(f"download of {big_mb} MB, {w} worker(s)",
                      download(ours, "vemo-agent curl | md5sum"),
                      download(nginx, "nginx curl | md5sum"), per=(big_mb * 1.048576, "MB"))
        ours.prepare()
        index = subprocess.run(pairs.pinned(WRK + [ours.base + "/"]), capture_output=True,
                               check=True).stdout
        ours.done()
        wrk_clean(index)
        print(f"  vemo-agent / (ours only)      {wrk_rate(index):.0f} requests/s, "
              f"p99 {wrk_p99(index)}")
finally:
    for server in servers:
        if server.proc:
            server.done()
    shutil.rmtree(work, ignore_errors=True)
PY
