#!/usr/bin/env bash
# Our TFTP server beside atftpd, both serving one directory on loopback to the same atftp client,
# both running from start to end, both pinned to the same CPUs (VEMO_BENCH_SERVER_CPUS); each
# figure is a whole client process (an atftp, or a storm of them) against one server or the
# other, in pairs by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS for the clients):
# - RSS at rest (after start and again after everything);
# - one client reading a large file in lock-step;
# - a boot storm: many clients reading one image in lock-step at once (with the server's CPU
#   seconds);
# - a large read at several window and block sizes (with the server's CPU seconds).
# Every file read must equal the served one (or be given up at the time limit); a storm with a
# failed client is wrong.
# Usage: bench/compare_tftp.sh [BUILD_DIR]   (default build-rel)
#   TFTP_BENCH_MB (200): size of the large file; TFTP_STORM_CLIENTS (50) and
#   TFTP_STORM_MB (20); TFTP_WINDOW_CASES (1): 0 leaves out the window and block size matrix;
#   TFTP_CASE_LIMIT (120): seconds one large read may take before it is given up (the run then
#   counts the limit as its time).
#   TFTP_LOOPS (empty): --loops for tftpsrv (its default: one per processor it may run on).
#   TFTP_STORM_NICE (empty): also run the storm with the clients at this nice level, which stands
#   for clients on other machines.
# Each server is started here on a free port in a private directory and stopped at the end; never
# a system service.
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import filecmp, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

build = sys.argv[1]
sys.path.insert(0, os.path.join(sys.argv[2], "lib"))
import pairs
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
    proc = subprocess.Popen(pairs.pinned_server(cmd), cwd=served, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    ready(port)
    return proc, port


# A storm: the clients started at once, each reading the image; prints how many failed.
STORM = """
import subprocess, sys
port, clients, out_dir, nice = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
procs = []
for i in range(clients):
    cmd = (["nice", "-n", nice] if nice != "0" else []) + [
        "atftp", "--get", "-r", "boot.img", "-l", "%s/storm%d" % (out_dir, i),
        "--option", "blksize 1428", "127.0.0.1", port]
    procs.append(subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
print(sum(1 for p in procs if p.wait() != 0))
"""


def atftp_argv(port, local, opts):
    # A read that takes longer than the limit is given up and counts the limit as its time (its
    # side only gets slower by it); any other failure fails the run.
    cmd = ["atftp", "--get", "-r", "big.bin", "-l", local]
    for o in opts:
        cmd += ["--option", o]
    return ["sh", "-c", 'timeout "$0" "$@"; echo "rc=$?"', str(case_limit)] + cmd + [
        "127.0.0.1", str(port)]


def server_cpu(kind, spent):
    """prepare and check functions that add the server's CPU seconds of each run to spent."""
    pid = servers[kind][0].pid
    start = []

    def prepare():
        start[:] = [cpu_seconds(pid)]

    def check(_out):
        spent.append(cpu_seconds(pid) - start[0])
    return prepare, check


def read_side(kind, opts):
    local = os.path.join(out_dir, "big-" + kind)

    def prepare():
        if os.path.exists(local):
            os.remove(local)

    def check(out):
        rc = out.split(b"rc=")[-1].strip()
        if rc == b"124":
            print(f"  {kind} gave up a read after {case_limit:.0f} s", flush=True)
            time.sleep(6)  # the abandoned transfer times out on the server
        elif rc != b"0" or not filecmp.cmp(big, local, shallow=False):
            raise SystemExit(f"{kind}: the read failed ({rc.decode()}) or differs")
        if os.path.exists(local):
            os.remove(local)
    return pairs.Side(kind, atftp_argv(servers[kind][1], local, opts), prepare=prepare,
                      check=check)


def with_cpu(side, kind):
    spent = []
    before, after = server_cpu(kind, spent)
    inner_prepare, inner_check = side.prepare, side.check

    def prepare():
        if inner_prepare:
            inner_prepare()
        before()

    def check(out):
        after(out)
        if inner_check:
            inner_check(out)
    side.prepare, side.check, side.server_cpu = prepare, check, spent
    return side


def server_cpu_lines(sides):
    for side in sides:
        print(f"  {side.name:<28} server CPU {statistics.median(side.server_cpu):.2f} s "
              f"({min(side.server_cpu):.2f}-{max(side.server_cpu):.2f})")


def storm_side(kind, nice):
    def check(out):
        failed = int(out)
        for i in range(storm_clients):
            local = os.path.join(out_dir, "storm%d" % i)
            if os.path.exists(local):
                if not filecmp.cmp(image, local, shallow=False):
                    failed += 1
                os.remove(local)
        if failed:
            raise SystemExit(f"{kind}: {failed} of {storm_clients} storm clients failed")
    return with_cpu(pairs.Side(kind, ["/usr/bin/python3", "-c", STORM, str(servers[kind][1]),
                                      str(storm_clients), out_dir, str(nice)],
                               check=check), kind)


print("making a %d MB file and a %d MB image ..." % (size_mb, storm_mb), flush=True)
big = make("big.bin", size_mb)
image = make("boot.img", storm_mb)
out_dir = os.path.join(work, "out")
os.makedirs(out_dir)
servers = {kind: start(kind) for kind in KINDS}
rest = {kind: [memory_kib(servers[kind][0].pid, "VmRSS")] for kind in KINDS}

try:
    pairs.compare(f"one client reading {size_mb} MB in lock-step (blksize 1428)",
                  *(read_side(kind, ["blksize 1428"]) for kind in KINDS),
                  per=(size_mb, "MB"))
    for nice in storm_nice:
        sides = [storm_side(kind, nice) for kind in KINDS]
        pairs.compare(f"storm of {storm_clients} x {storm_mb} MB at nice {nice}", *sides,
                      per=(storm_clients * storm_mb, "MB"))
        server_cpu_lines(sides)
    if window_cases:
        for w, b in [(w, b) for w in (1, 16) for b in (1428, 8192, 65464)]:
            sides = [with_cpu(read_side(kind, ["blksize %d" % b, "windowsize %d" % w]), kind)
                     for kind in KINDS]
            pairs.compare(f"{size_mb} MB at windowsize {w} blksize {b}", *sides,
                          per=(size_mb, "MB"))
            server_cpu_lines(sides)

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

for kind in KINDS:
    print("  %-44s at start %d KiB, after the runs %d KiB, peak %d KiB"
          % (kind + " RSS at rest", rest[kind][0], rest[kind][1], peak[kind]))
print("  %-44s %.2fx at start, %.2fx after the runs"
      % ("RSS at rest tftpsrv/atftpd", rest["tftpsrv"][0] / rest["atftpd"][0],
         rest["tftpsrv"][1] / rest["atftpd"][1]))
shutil.rmtree(work)
PY
