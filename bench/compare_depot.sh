#!/usr/bin/env bash
# The depot synchroniser (through `vemo-probe depot sync`) against apache2 with mod_dav on
# loopback, beside the tools a user would reach for, whole process against whole process:
#   first sync   of a product of DEPOT_BENCH_FILES (20000) small files in 100 directories and one
#                file of DEPOT_BENCH_MB (1024) MiB into an empty directory, beside `rclone sync`
#                from the same server (rclone's default of 4 transfers and 8 checkers);
#   no-op sync   of the synchronised product again (one GET of the content file, one PROPFIND
#                per directory, every file's MD5 computed) beside `md5sum -c` over the same files;
#   download     of the large file by `vemo-probe repository download` beside `curl -o`.
# Pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS for the
# clients; apache2 on VEMO_BENCH_SERVER_CPUS). Every run's result is checked: the synchronised
# trees equal to the depot's, md5sum finding every file right, the downloads equal to the file.
# Then the PROPFIND and GET requests the server logged for one first and one no-op sync.
# Usage: bench/compare_depot.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import filecmp, hashlib, os, pwd, shutil, socket, subprocess, sys, tempfile, time
sys.path.insert(0, os.path.join(sys.argv[2], "lib"))
import pairs

probe = os.path.join(sys.argv[1], "bin", "vemo-probe")
nfiles = int(os.environ.get("DEPOT_BENCH_FILES", "20000"))
size_mb = int(os.environ.get("DEPOT_BENCH_MB", "1024"))
ndirs = 100
work = tempfile.mkdtemp(prefix="vemo_bench_depot_")
os.chmod(work, 0o755)
root = os.path.join(work, "root")
prod = os.path.join(root, "depot", "prod")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_depot():
    lines = []
    for d in range(ndirs):
        os.makedirs(os.path.join(prod, "d%03d" % d))
        lines.append("d 'd%03d' 0 " % d)
    for i in range(nfiles):
        rel = "d%03d/f%05d.txt" % (i % ndirs, i)
        data = os.urandom(200 + (i * 37) % 3800)
        with open(os.path.join(prod, rel), "wb") as f:
            f.write(data)
        lines.append("f '%s' %d %s" % (rel, len(data), hashlib.md5(data).hexdigest()))
    big, digest = os.path.join(prod, "big.bin"), hashlib.md5()
    block = os.urandom(1 << 20)
    with open(big, "wb") as f:
        for i in range(size_mb):
            chunk = block[i % 1024:] + block[:i % 1024]  # no two MiB alike
            f.write(chunk)
            digest.update(chunk)
    lines.append("f 'big.bin' %d %s" % (size_mb << 20, digest.hexdigest()))
    with open(os.path.join(prod, "prod.files"), "w") as f:
        f.write("\n".join(lines) + "\n")
    # The same files as md5sum -c reads them, relative to the product directory.
    with open(os.path.join(work, "sums"), "w") as f:
        for line in lines:
            parts = line.split(" ")
            if parts[0] == "f":
                f.write("%s  %s\n" % (parts[3], parts[1].strip("'")))


def start_apache():
    port = free_port()
    conf_dir = os.path.join(work, "apache")
    os.makedirs(os.path.join(conf_dir, "lock"))
    mods = ["mpm_event", "authz_core", "dav", "dav_fs"]
    conf = ["ServerName 127.0.0.1", "Listen 127.0.0.1:%d" % port,
            "PidFile %s/httpd.pid" % conf_dir, "ErrorLog %s/error.log" % conf_dir,
            "Mutex file:%s/lock default" % conf_dir]
    conf += ["LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so" % (m, m) for m in mods]
    if os.getuid() == 0:
        conf += ["User www-data", "Group www-data"]
        www = pwd.getpwnam("www-data")
        os.chown(os.path.join(conf_dir, "lock"), www.pw_uid, www.pw_gid)
    conf += ['LogFormat "%m %U %>s %B" peer', "CustomLog %s/access.log peer" % conf_dir,
             "MaxKeepAliveRequests 0", 'DocumentRoot "%s"' % root,
             'DAVLockDB "%s/lock/DAVLock"' % conf_dir,
             '<Directory "%s">' % root, "  Dav On", "  DavDepthInfinity On",
             "  Require all granted", "</Directory>"]
    with open(os.path.join(conf_dir, "apache2.conf"), "w") as f:
        f.write("\n".join(conf) + "\n")
    server = subprocess.Popen(pairs.pinned_server(["/usr/sbin/apache2", "-f",
                                                   os.path.join(conf_dir, "apache2.conf"),
                                                   "-DFOREGROUND"]))
    for _ in range(600):
        try:
            socket.create_connection(("127.0.0.1", port), 0.1).close()
            return server, port, os.path.join(conf_dir, "access.log")
        except OSError:
            time.sleep(0.05)
    sys.exit("apache2 did not start")


def requests_during(log, fn):
    before = os.path.getsize(log) if os.path.exists(log) else 0
    fn()
    time.sleep(1)  # apache writes its log lines after the replies
    with open(log) as f:
        f.seek(before)
        lines = f.read().splitlines()
    methods = {}
    for line in lines:
        methods[line.split(" ")[0]] = methods.get(line.split(" ")[0], 0) + 1
    return methods


def same_tree(dest):
    r = subprocess.run(["diff", "-rq", "-x", "prod.files", prod, dest], capture_output=True)
    if r.returncode != 0:
        sys.exit("trees differ: %s" % r.stdout.decode()[:500])


server = None
try:
    make_depot()
    server, port, log = start_apache()
    depot = "webdav://127.0.0.1:%d/depot" % port
    env = dict(os.environ, RCLONE_CONFIG_BENCH_TYPE="webdav",
               RCLONE_CONFIG_BENCH_URL="http://127.0.0.1:%d/depot" % port,
               RCLONE_CONFIG_BENCH_VENDOR="other")
    ours_dir, rclone_dir = os.path.join(work, "ours"), os.path.join(work, "rclone")
    subprocess.run(["cat", os.path.join(prod, "big.bin")], check=True, stdout=subprocess.DEVNULL)
    print("depot: %d files in %d directories + %d MiB file" % (nfiles, ndirs, size_mb))

    def fresh(path):
        return lambda: shutil.rmtree(path, ignore_errors=True)

    def synced(path):
        return lambda _out: same_tree(os.path.join(path, "prod"))

    pairs.compare(
        "first sync",
        pairs.Side("vemo-probe depot sync", [probe, "depot", "sync", depot, ours_dir, "prod"],
                   prepare=fresh(ours_dir), check=synced(ours_dir)),
        pairs.Side("rclone sync", ["rclone", "-q", "sync", "bench:prod",
                                   os.path.join(rclone_dir, "prod")],
                   prepare=fresh(rclone_dir), check=synced(rclone_dir), env=env))
    shutil.rmtree(rclone_dir, ignore_errors=True)

    def all_ok(out):
        if out.strip():
            raise SystemExit(f"md5sum -c: {out[:300]!r}")

    pairs.compare(
        "no-op sync",
        pairs.Side("vemo-probe depot sync", [probe, "depot", "sync", depot, ours_dir, "prod"],
                   check=synced(ours_dir)),
        pairs.Side("md5sum -c", ["md5sum", "--quiet", "-c", os.path.join(work, "sums")],
                   check=all_ok, cwd=os.path.join(ours_dir, "prod")))

    got, curled = os.path.join(work, "got.bin"), os.path.join(work, "curl.bin")
    big = os.path.join(prod, "big.bin")

    def gone(path):
        def prepare():
            if os.path.exists(path):
                os.unlink(path)
        return prepare

    def same_file(path):
        def check(_out):
            if not filecmp.cmp(big, path, shallow=False):
                raise SystemExit(f"{path} differs from the file")
        return check

    pairs.compare(
        "download",
        pairs.Side("vemo-probe repository download",
                   [probe, "repository", "download", depot + "/prod/big.bin", got],
                   prepare=gone(got), check=same_file(got)),
        pairs.Side("curl -o", ["curl", "-sS", "-o", curled,
                               "http://127.0.0.1:%d/depot/prod/big.bin" % port],
                   prepare=gone(curled), check=same_file(curled)),
        per=((size_mb << 20) / 1e6, "MB"))
    os.unlink(got)
    os.unlink(curled)

    shutil.rmtree(ours_dir)
    first_requests = requests_during(
        log, lambda: subprocess.run([probe, "depot", "sync", depot, ours_dir, "prod"], check=True))
    noop_requests = requests_during(
        log, lambda: subprocess.run([probe, "depot", "sync", depot, ours_dir, "prod"], check=True))

    print("requests of one first sync: %s; of one no-op sync: %s (%d directories)"
          % (dict(sorted(first_requests.items())), dict(sorted(noop_requests.items())),
             ndirs + 1))
finally:
    if server:
        server.terminate()
        server.wait()
    shutil.rmtree(work, ignore_errors=True)
PY
