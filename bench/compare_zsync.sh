#!/usr/bin/env bash
# zsync control files and patching beside the zsync tools, on one file of random bytes (page
# cache warm):
#  - control file creation: `vemo-probe zsync make` beside `zsyncmake` at the same block size;
#  - patching from a seed with 0 %, 1 % and 30 % of its bytes changed (one changed run in every
#    megabyte), the rest fetched from nginx on loopback: `vemo-probe zsync patch --remote-url`
#    beside `zsync -i seed`, both with zsyncmake's control file.
# Runs in pairs (the two sides one after the other, which goes first alternating), both pinned to
# the same core, nginx to another. ZSYNC_BENCH_PAIRS (5) pairs per case; wall and CPU seconds
# and peak RSS as median [min-max], the ratio client/ours per pair, and the body bytes each side
# fetched (from nginx's access log). Every result is checked against the original's SHA-1.
# Usage: bench/compare_zsync.sh [BUILD_DIR]   (default build-rel; it must contain bin/vemo-probe)
#   ZSYNC_BENCH_MB (256) file size, ZSYNC_BENCH_CHANGED ("0 1 30") the cases.
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import hashlib, os, random, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

build, here = sys.argv[1], sys.argv[2]
probe = os.path.join(build, "bin", "vemo-probe")
pairs = int(os.environ.get("ZSYNC_BENCH_PAIRS", "5"))
size_mb = int(os.environ.get("ZSYNC_BENCH_MB", "256"))
cases = [int(c) for c in os.environ.get("ZSYNC_BENCH_CHANGED", "0 1 30").split()]
cpus = sorted(os.sched_getaffinity(0))
core = int(os.environ.get("ZSYNC_BENCH_CORE", str(cpus[-1])))
server_core = cpus[-2] if len(cpus) > 1 else cpus[0]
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


def timed(argv):
    """Wall s, CPU s, peak RSS MiB of one pinned run."""
    out = subprocess.run(["taskset", "-c", str(core), "/usr/bin/time", "-f", "%e %U %S %M"] + argv,
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{argv[0]} failed:\n{out.stdout}{out.stderr}")
    secs, user, system, rss = out.stderr.strip().splitlines()[-1].split()
    return float(secs), float(user) + float(system), int(rss) / 1024


def line(name, samples, extra=""):
    secs = [s[0] for s in samples]
    cpu = [s[1] for s in samples]
    rss = max(s[2] for s in samples)
    print(f"  {name:<22} {statistics.median(secs):7.2f} [{min(secs):5.2f}-{max(secs):5.2f}]"
          f" {statistics.median(cpu):7.2f} [{min(cpu):5.2f}-{max(cpu):5.2f}] {rss:9.1f}{extra}")


def header(label):
    print(label)
    print(f"  {'runner':<22} {'seconds':>21} {'CPU s':>21} {'RSS MiB':>9}")


def ratio(label, ours, theirs):
    r = [t[0] / o[0] for o, t in zip(ours, theirs)]
    print(f"  {label}: {statistics.median(r):.2f}x [{min(r):.2f}-{max(r):.2f}]")


# Control files: the same block size on both sides.
ours_zs, zm_zs = os.path.join(work, "ours.zsync"), os.path.join(www, "f.bin.zsync")
samples = {"vemo-probe zsync make": [], f"zsyncmake -b {bs}": []}
argvs = {"vemo-probe zsync make": [probe, "zsync", "make", target, ours_zs],
         f"zsyncmake -b {bs}": ["zsyncmake", "-b", str(bs), "-u", "f.bin", "-o", zm_zs, target]}
for i in range(pairs):
    for name in (list(argvs) if i % 2 == 0 else list(reversed(argvs))):
        samples[name].append(timed(argvs[name]))
header(f"control file of {size_mb} MB, block size {bs}: {pairs} pairs on core {core}, "
       "median [min-max]")
for name, s in samples.items():
    line(name, s)
ratio("speed vs zsyncmake", *samples.values())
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
nginx = subprocess.Popen(["taskset", "-c", str(server_core), "nginx", "-p", ngx, "-c",
                          os.path.join(ngx, "nginx.conf"), "-e", os.path.join(ngx, "error.log")])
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
        samples = {name: [] for name in SIDES}
        got_bytes = {name: [] for name in SIDES}
        for i in range(pairs):
            for name in (list(SIDES) if i % 2 == 0 else list(reversed(SIDES))):
                for stale in (out, out + ".zs-old", out + ".part"):
                    if os.path.exists(stale):
                        os.remove(stale)
                open(access_log, "w").close()
                samples[name].append(timed(SIDES[name]))
                with open(out, "rb") as f:
                    if hashlib.sha1(f.read()).hexdigest() != want:
                        sys.exit(f"{name}: wrong result at {pct} % changed")
                time.sleep(0.2)  # nginx's last log line
                got_bytes[name].append(fetched())
        header(f"patching {size_mb} MB, {pct} % changed, from nginx on loopback: {pairs} pairs "
               f"on core {core}, median [min-max]")
        for name in SIDES:
            req, body = got_bytes[name][-1]
            line(name, samples[name], f"  {req:5d} requests {body:11d} bytes")
        ratio("speed vs zsync", samples["vemo-probe zsync patch"], samples["zsync -i seed"])
finally:
    nginx.send_signal(signal.SIGTERM)
    nginx.wait()
    shutil.rmtree(work)
PY
