#!/usr/bin/env bash
# Our TFTP server beside atftpd, both serving one directory on loopback to the same atftp client:
# a large read at several window and block sizes (MB/s, server CPU seconds, server RSS), then a
# boot storm of parallel reads of one image (total time, failures, server peak RSS).
# Usage: bench/compare_tftp.sh [BUILD_DIR]
#   TFTP_BENCH_MB (500): size of the large file; TFTP_STORM_CLIENTS (100) and TFTP_STORM_MB (30);
#   TFTP_CASE_LIMIT (120): seconds one large read may take. atftp's windowed reads with large
#   blocks overrun its own receive buffer on loopback and crawl (with either server); such a case
#   is reported as given up.
#   TFTP_STORM_NICE (empty): also run the storm with the clients at this nice level, which stands
#   for clients on other machines: 100 local clients woken by each DATA otherwise preempt a
#   single-threaded server on the same cores.
# Each server is started here on a free port and stopped at the end; never a system service.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
exec /usr/bin/python3 - "$build" <<'PY'
import filecmp, os, shutil, signal, socket, subprocess, sys, tempfile, time
from concurrent.futures import ThreadPoolExecutor

build = sys.argv[1]
size_mb = int(os.environ.get("TFTP_BENCH_MB", "500"))
storm_clients = int(os.environ.get("TFTP_STORM_CLIENTS", "100"))
storm_mb = int(os.environ.get("TFTP_STORM_MB", "30"))
case_limit = float(os.environ.get("TFTP_CASE_LIMIT", "120"))
storm_nice = [0] + ([int(os.environ["TFTP_STORM_NICE"])] if os.environ.get("TFTP_STORM_NICE") else [])
tick = os.sysconf("SC_CLK_TCK")
work = tempfile.mkdtemp(prefix="vemo_bench_tftp_")
served = os.path.join(work, "served")
os.makedirs(served)
os.chmod(work, 0o755)
os.chmod(served, 0o777)


def make(name, mb):
    path = os.path.join(served, name)
    with open(path, "wb") as f:
        for i in range(mb):
            f.write(os.urandom(1 << 20))
    os.chmod(path, 0o644)
    return path


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def memory_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def ready(port):
    """A read request for a missing file answered with an ERROR: the server is up."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    for _ in range(100):
        s.sendto(b"\0\1no-such-file\0octet\0", ("127.0.0.1", port))
        try:
            s.recvfrom(600)
            return
        except socket.timeout:
            pass
    raise SystemExit("server on port %d did not answer" % port)


def start(kind):
    port = free_port()
    if kind == "tftpsrv":
        cmd = [build + "/bin/tftpsrv", "--host", "127.0.0.1", "-p", str(port), "-l", os.devnull]
        # every client here comes from 127.0.0.1: lift the per-address limit as atftpd's
        # thread limit is lifted (a server without these options takes no such limit)
        if "--max-transfers-per-address" in subprocess.run(
                [build + "/bin/tftpsrv", "--help"], capture_output=True, text=True).stdout:
            cmd += ["--max-transfers", "1000", "--max-transfers-per-address", "1000"]
    else:
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        group = subprocess.run(["id", "-gn"], capture_output=True, text=True).stdout.strip()
        cmd = ["/usr/sbin/atftpd", "--daemon", "--no-fork", "--bind-address", "127.0.0.1",
               "--port", str(port), "--logfile", os.devnull, "--maxthread", "1000",
               "--user", user, "--group", group, served]
    proc = subprocess.Popen(cmd, cwd=served, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ready(port)
    return proc, port


def atftp(port, remote, local, opts, limit=None, nice=0):
    cmd = (["nice", "-n", str(nice)] if nice else []) + ["atftp", "--get", "-r", remote, "-l", local]
    for o in opts:
        cmd += ["--option", o]
    cmd += ["127.0.0.1", str(port)]
    try:
        return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=limit).returncode
    except subprocess.TimeoutExpired:
        return None


print("making a %d MB file and a %d MB image ..." % (size_mb, storm_mb), flush=True)
big = make("big.bin", size_mb)
image = make("boot.img", storm_mb)
out_dir = os.path.join(work, "out")
os.makedirs(out_dir)

cases = [(w, b) for w in (1, 16) for b in (1428, 8192, 65464)]
results = {}
for kind in ("tftpsrv", "atftpd"):
    proc, port = start(kind)
    try:
        for w, b in cases:
            local = os.path.join(out_dir, "big")
            cpu0 = cpu_seconds(proc.pid)
            t0 = time.perf_counter()
            rc = atftp(port, "big.bin", local, ["blksize %d" % b, "windowsize %d" % w], case_limit)
            dt = time.perf_counter() - t0
            cpu = cpu_seconds(proc.pid) - cpu0
            if rc is None:
                results[(kind, w, b)] = None
                print("%-8s windowsize %2d blksize %5d: gave up after %.0f s (server CPU %5.2f s)"
                      % (kind, w, b, dt, cpu), flush=True)
                time.sleep(6)  # the abandoned transfer times out on the server
            else:
                ok = rc == 0 and filecmp.cmp(big, local, shallow=False)
                results[(kind, w, b)] = (size_mb / dt, cpu, memory_kib(proc.pid, "VmHWM"), ok)
                print("%-8s windowsize %2d blksize %5d: %7.1f MB/s  server CPU %5.2f s  "
                      "peak RSS %7d KiB  %s" % (kind, w, b, size_mb / dt, cpu,
                                                memory_kib(proc.pid, "VmHWM"),
                                                "ok" if ok else "FAILED"), flush=True)
            if os.path.exists(local):
                os.remove(local)

        def one(i, nice):
            local = os.path.join(out_dir, "storm%d" % i)
            rc = atftp(port, "boot.img", local, ["blksize 1428"], nice=nice)
            ok = rc == 0 and filecmp.cmp(image, local, shallow=False)
            if os.path.exists(local):
                os.remove(local)
            return ok

        for nice in storm_nice:
            peak = [0]
            done = [False]

            def sample():
                while not done[0]:
                    peak[0] = max(peak[0], memory_kib(proc.pid, "VmRSS"))
                    time.sleep(0.05)

            cpu0 = cpu_seconds(proc.pid)
            t0 = time.perf_counter()
            with ThreadPoolExecutor(max_workers=storm_clients + 1) as pool:
                sampler = pool.submit(sample)
                oks = list(pool.map(lambda i: one(i, nice), range(storm_clients)))
                done[0] = True
                sampler.result()
            dt = time.perf_counter() - t0
            cpu = cpu_seconds(proc.pid) - cpu0
            print("%-8s boot storm %d x %d MB (blksize 1428, clients at nice %d): %6.1f s total, "
                  "%d failed, server CPU %5.2f s, server RSS during storm %d KiB"
                  % (kind, storm_clients, storm_mb, nice, dt, oks.count(False), cpu, peak[0]),
                  flush=True)
    finally:
        proc.send_signal(signal.SIGINT if kind == "tftpsrv" else signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

print("\nratio tftpsrv / atftpd (MB/s):")
for w, b in cases:
    a, t = results[("atftpd", w, b)], results[("tftpsrv", w, b)]
    ratio = "%.2fx" % (t[0] / a[0]) if a and t else "-"
    print("  windowsize %2d blksize %5d: %s" % (w, b, ratio))
shutil.rmtree(work)
PY
