#!/usr/bin/env bash
# Our TFTP server beside atftpd, both serving one directory on loopback to the same atftp client,
# both running from start to end and measured in pairs whose order alternates:
# - RSS at rest (after start and again after everything);
# - one client reading a large file in lock-step (MB/s);
# - a boot storm: many clients reading one image in lock-step at once (MB/s of all of them,
#   failures, server CPU seconds);
# - a large read at several window and block sizes (MB/s, server CPU seconds), once per server.
# Each figure is printed per pair and as median with its spread (lowest-highest) of the ratios.
# Usage: bench/compare_tftp.sh [BUILD_DIR]
#   TFTP_PAIRS (5); TFTP_BENCH_MB (200): size of the large file; TFTP_STORM_CLIENTS (50) and
#   TFTP_STORM_MB (20); TFTP_WINDOW_CASES (1): 0 leaves out the window and block size matrix;
#   TFTP_CASE_LIMIT (120): seconds one large read may take before it is reported as given up.
#   TFTP_LOOPS (empty): --loops for tftpsrv (its default: one per core).
#   TFTP_STORM_NICE (empty): also run the storm with the clients at this nice level, which stands
#   for clients on other machines.
# Each server is started here on a free port in a private directory and stopped at the end; never
# a system service.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
exec /usr/bin/python3 - "$build" <<'PY'
import filecmp, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time
from concurrent.futures import ThreadPoolExecutor

build = sys.argv[1]
pairs = int(os.environ.get("TFTP_PAIRS", "5"))
size_mb = int(os.environ.get("TFTP_BENCH_MB", "200"))
storm_clients = int(os.environ.get("TFTP_STORM_CLIENTS", "50"))
storm_mb = int(os.environ.get("TFTP_STORM_MB", "20"))
window_cases = os.environ.get("TFTP_WINDOW_CASES", "1") != "0"
case_limit = float(os.environ.get("TFTP_CASE_LIMIT", "120"))
loops = os.environ.get("TFTP_LOOPS", "")
storm_nice = [0] + ([int(os.environ["TFTP_STORM_NICE"])] if os.environ.get("TFTP_STORM_NICE") else [])
tick = os.sysconf("SC_CLK_TCK")
work = tempfile.mkdtemp(prefix="vemo_bench_tftp_")
served = os.path.join(work, "served")
os.makedirs(served)
os.chmod(work, 0o755)
os.chmod(served, 0o777)
KINDS = ("tftpsrv", "atftpd")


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
        help_text = subprocess.run([build + "/bin/tftpsrv", "--help"], capture_output=True,
                                   text=True).stdout
        # every client here comes from 127.0.0.1: lift the per-address limit as atftpd's
        # thread limit is lifted (a server without these options takes no such limit)
        if "--max-transfers-per-address" in help_text:
            cmd += ["--max-transfers", "1000", "--max-transfers-per-address", "1000"]
        if loops and "--loops" in help_text:
            cmd += ["--loops", loops]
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


def summary(label, values, unit, fmt="%.2f"):
    values = sorted(values)
    print("  %-44s median %s%s  spread %s-%s" % (label, fmt % statistics.median(values), unit,
                                                fmt % values[0], fmt % values[-1]))


print("making a %d MB file and a %d MB image ..." % (size_mb, storm_mb), flush=True)
big = make("big.bin", size_mb)
image = make("boot.img", storm_mb)
out_dir = os.path.join(work, "out")
os.makedirs(out_dir)

servers = {kind: start(kind) for kind in KINDS}
rest = {kind: [memory_kib(servers[kind][0].pid, "VmRSS")] for kind in KINDS}
single = {kind: [] for kind in KINDS}
storms = {(kind, nice): [] for kind in KINDS for nice in storm_nice}
failures = {kind: 0 for kind in KINDS}


def single_read(kind):
    proc, port = servers[kind]
    local = os.path.join(out_dir, "single")
    t0 = time.perf_counter()
    rc = atftp(port, "big.bin", local, ["blksize 1428"], case_limit)
    dt = time.perf_counter() - t0
    ok = rc == 0 and filecmp.cmp(big, local, shallow=False)
    if os.path.exists(local):
        os.remove(local)
    if not ok:
        failures[kind] += 1
    return size_mb / dt if ok else 0.0


def storm(kind, nice):
    proc, port = servers[kind]

    def one(i):
        local = os.path.join(out_dir, "storm%d" % i)
        rc = atftp(port, "boot.img", local, ["blksize 1428"], nice=nice)
        ok = rc == 0 and filecmp.cmp(image, local, shallow=False)
        if os.path.exists(local):
            os.remove(local)
        return ok

    cpu0 = cpu_seconds(proc.pid)
    t0 = time.perf_counter()
    with ThreadPoolExecutor(max_workers=storm_clients) as pool:
        oks = list(pool.map(one, range(storm_clients)))
    dt = time.perf_counter() - t0
    failed = oks.count(False)
    failures[kind] += failed
    return storm_clients * storm_mb / dt, failed, cpu_seconds(proc.pid) - cpu0


try:
    for pair in range(pairs):
        order = KINDS if pair % 2 == 0 else KINDS[::-1]
        line = []
        for kind in order:
            mbs = single_read(kind)
            single[kind].append(mbs)
            line.append("%s %.1f MB/s" % (kind, mbs))
        print("pair %d one client, lock-step: %s" % (pair + 1, ", ".join(line)), flush=True)
        for nice in storm_nice:
            line = []
            for kind in order:
                mbs, failed, cpu = storm(kind, nice)
                storms[(kind, nice)].append(mbs)
                line.append("%s %.1f MB/s (%d failed, CPU %.2f s)" % (kind, mbs, failed, cpu))
            print("pair %d storm %d x %d MB at nice %d: %s"
                  % (pair + 1, storm_clients, storm_mb, nice, ", ".join(line)), flush=True)

    results = {}
    if window_cases:
        for kind in KINDS:
            proc, port = servers[kind]
            for w, b in [(w, b) for w in (1, 16) for b in (1428, 8192, 65464)]:
                local = os.path.join(out_dir, "big")
                cpu0 = cpu_seconds(proc.pid)
                t0 = time.perf_counter()
                rc = atftp(port, "big.bin", local, ["blksize %d" % b, "windowsize %d" % w],
                           case_limit)
                dt = time.perf_counter() - t0
                cpu = cpu_seconds(proc.pid) - cpu0
                if rc is None:
                    results[(kind, w, b)] = None
                    print("%-8s windowsize %2d blksize %5d: gave up after %.0f s (server CPU %5.2f s)"
                          % (kind, w, b, dt, cpu), flush=True)
                    time.sleep(6)  # the abandoned transfer times out on the server
                else:
                    ok = rc == 0 and filecmp.cmp(big, local, shallow=False)
                    results[(kind, w, b)] = size_mb / dt if ok else None
                    print("%-8s windowsize %2d blksize %5d: %7.1f MB/s  server CPU %5.2f s  %s"
                          % (kind, w, b, size_mb / dt, cpu, "ok" if ok else "FAILED"), flush=True)
                if os.path.exists(local):
                    os.remove(local)

    time.sleep(2)  # the last transfers' endpoints close
    for kind in KINDS:
        rest[kind].append(memory_kib(servers[kind][0].pid, "VmRSS"))
    peak = {kind: memory_kib(servers[kind][0].pid, "VmHWM") for kind in KINDS}
finally:
    for kind, (proc, port) in servers.items():
        proc.send_signal(signal.SIGINT if kind == "tftpsrv" else signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

print("\nfigures (median, spread lowest-highest over %d pairs):" % pairs)
for kind in KINDS:
    summary("%s one client MB/s" % kind, single[kind], "")
    for nice in storm_nice:
        summary("%s storm MB/s (nice %d)" % (kind, nice), storms[(kind, nice)], "")
summary("ratio tftpsrv/atftpd one client",
        [t / a for t, a in zip(single["tftpsrv"], single["atftpd"]) if a], "x")
for nice in storm_nice:
    summary("ratio tftpsrv/atftpd storm (nice %d)" % nice,
            [t / a for t, a in zip(storms[("tftpsrv", nice)], storms[("atftpd", nice)]) if a], "x")
for kind in KINDS:
    print("  %-44s at start %d KiB, after the runs %d KiB, peak %d KiB"
          % (kind + " RSS at rest", rest[kind][0], rest[kind][1], peak[kind]))
print("  %-44s %.2fx at start, %.2fx after the runs"
      % ("RSS at rest tftpsrv/atftpd", rest["tftpsrv"][0] / rest["atftpd"][0],
         rest["tftpsrv"][1] / rest["atftpd"][1]))
print("  failed transfers: " + ", ".join("%s %d" % (k, failures[k]) for k in KINDS))
if window_cases:
    print("\nratio tftpsrv / atftpd (MB/s) by window and block size:")
    for w, b in [(w, b) for w in (1, 16) for b in (1428, 8192, 65464)]:
        a, t = results[("atftpd", w, b)], results[("tftpsrv", w, b)]
        print("  windowsize %2d blksize %5d: %s" % (w, b, "%.2fx" % (t / a) if a and t else "-"))
shutil.rmtree(work)
PY
