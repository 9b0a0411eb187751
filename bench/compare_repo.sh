#!/bin/sh
# Repository metadata at size, side by side: 10,000 package entries read and written whole by
# the probe (`repo write`: read one file, write another) as JSON, MessagePack and MessagePack in
# zstd, beside jq (`jq -c .`) and Debian's python3-msgpack (unpack with timestamp=3, pack with
# datetime=True; zstd through the zstd tool). The Python side does what the probe does around the
# codec too: reads under a shared lock, writes a temporary file beside the target under the
# target's exclusive lock, syncs it, renames it over the target and syncs the directory (jq does
# none of that). Median of the runs in milliseconds, wall clock and CPU time (user + system of
# the process and its children: the figure that a busy machine disturbs least).
# Usage: bench/compare_repo.sh <build dir> [entries (10000)] [runs (7)]
set -eu
build=$(cd "$1" && pwd)
entries=${2:-10000}
runs=${3:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
exec /usr/bin/python3 - "$build/bin/vemo-probe" "$work" "$entries" "$runs" <<"PY"
import datetime, json, os, statistics, subprocess, sys, time
import msgpack
probe, work, entries, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
date = datetime.datetime(2026, 12, 14, 18, 42, 55, tzinfo=datetime.timezone.utc).isoformat()
packages = {}
for i in range(entries):
    pid = "product%05d" % i
    packages[pid] = {"1.0-%d" % (i % 7): {
        "url": "%s/%s_1.0-%d.vemo" % (pid, pid, i % 7), "size": 1000 + i,
        "md5_hash": "%032x" % i, "sha256_hash": "", "blake3_hash": "%064x" % i,
        "product_id": pid, "product_version": "1.0", "package_version": str(i % 7),
        "name": "Product %d" % i, "priority": 0,
        "product_dependencies": [{"productAction": "setup", "requiredProductId": "base",
                                  "requiredProductVersion": None, "requiredPackageVersion": None,
                                  "requiredAction": "setup", "requiredInstallationStatus": None,
                                  "requirementType": None}],
        "package_dependencies": [{"package": "base", "version": "4.1", "condition": ">="}],
        "description": "A product", "compatibility": [{"os": "windows", "arch": "x64"}],
        "changelog_url": None, "release_notes_url": None, "icon_url": None,
        "zsync_url": None, "release_date": date}}
doc = {"schema_version": "1.2",
       "repository": {"name": "VEMO package repository", "num_allowed_versions": 1},
       "metadata_files": [], "packages": packages}
src = work + "/in.json"
with open(src, "w") as f:
    json.dump(doc, f, separators=(",", ":"))
# The probe's own files of each form, the inputs of both sides.
for name in ("packages.json", "packages.msgpack", "packages.msgpack.zstd"):
    subprocess.run([probe, "repo", "write", src, work + "/" + name], check=True)


def median_ms(argv):
    times, cpu = [], []
    for _ in range(runs):
        start = time.perf_counter()
        pid = subprocess.Popen(argv, stdout=subprocess.DEVNULL).pid
        _, status, usage = os.wait4(pid, 0)
        times.append((time.perf_counter() - start) * 1000)
        if status != 0:
            sys.exit("failed: %s" % argv)
        # (wait4 counts the process's own waited-for children, as the sh and zstd ones)
        cpu.append((usage.ru_utime + usage.ru_stime) * 1000)
    return statistics.median(times), statistics.median(cpu)


PEER_MSGPACK = """
import fcntl, msgpack, os, subprocess, sys, tempfile
src, dst, z = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
with open(src, "rb") as f:
    fcntl.flock(f, fcntl.LOCK_SH)
    raw = f.read()
if z:
    raw = subprocess.run(["zstd", "-dc"], input=raw, check=True, capture_output=True).stdout
data = msgpack.unpackb(raw, timestamp=3)
out = msgpack.packb(data, datetime=True)
if z:
    out = subprocess.run(["zstd", "-q", "-c", "-"], input=out, check=True, capture_output=True).stdout
with open(dst, "ab") as target:
    fcntl.flock(target, fcntl.LOCK_EX)
    folder = os.path.dirname(os.path.abspath(dst))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(dst) + ".")
    with os.fdopen(fd, "wb") as f:
        f.write(out)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, dst)
    d = os.open(folder, os.O_RDONLY)
    os.fsync(d)
    os.close(d)
"""
rows = [
    ("JSON", [probe, "repo", "write", work + "/packages.json", work + "/o.json"],
     ["sh", "-c", 'jq -c . "$0" > "$1"', work + "/packages.json", work + "/j.json"], "jq -c ."),
    ("MessagePack", [probe, "repo", "write", work + "/packages.msgpack", work + "/o.msgpack"],
     ["/usr/bin/python3", "-c", PEER_MSGPACK, work + "/packages.msgpack", work + "/p.msgpack",
      "0"], "python3-msgpack"),
    ("MessagePack+zstd", [probe, "repo", "write", work + "/packages.msgpack.zstd",
                          work + "/o.msgpack.zstd"],
     ["/usr/bin/python3", "-c", PEER_MSGPACK, work + "/packages.msgpack.zstd",
      work + "/p.msgpack.zstd", "1"], "python3-msgpack + zstd"),
]
print("%d entries, median of %d runs (read and write whole file), wall / CPU ms" % (entries, runs))
for label, ours, peer, peer_name in rows:
    (a, a_cpu), (b, b_cpu) = median_ms(ours), median_ms(peer)
    print("%-17s ours %7.1f / %7.1f   %-22s %7.1f / %7.1f   ratio %.2fx / %.2fx"
          % (label, a, a_cpu, peer_name, b, b_cpu, b / a, b_cpu / a_cpu))
# Both sides wrote the same thing (the zstd frames differ: the tool names no content size).
same = open(work + "/o.msgpack", "rb").read() == open(work + "/p.msgpack", "rb").read()
print("MessagePack outputs byte-identical: %s" % ("yes" if same else "NO"))
PY
