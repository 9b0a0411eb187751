#!/bin/sh
# Repository metadata at size, side by side, whole process against whole process: 10,000 package
# entries read and written whole by the probe (`repo write`: read one file, write another) as
# JSON, MessagePack and MessagePack in zstd, beside jq (`jq -c .`) and Debian's python3-msgpack
# (unpack with timestamp=3, pack with datetime=True; zstd through the zstd tool). The Python side
# does what the probe does around the codec too: reads under a shared lock, writes a temporary
# file beside the target under the target's exclusive lock, syncs it, renames it over the target
# and syncs the directory (jq does none of that). Pairs, pinning and figures by
# bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS; wall and CPU time, the latter with the
# waited-for children such as sh and zstd); every written file must parse back to the input's
# data, and the MessagePack files of both sides must be the same bytes.
# Usage: bench/compare_repo.sh [BUILD_DIR (build-rel)] [entries (10000)]
set -eu
build=$(cd "${1:-build-rel}" && pwd)
entries=${2:-10000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$build/bin/vemo-probe" "$work" "$entries" "$here" <<"PY"
import datetime, json, os, subprocess, sys
import msgpack
probe, work, entries = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, os.path.join(sys.argv[4], "lib"))
import pairs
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


def read_back(path):
    with open(path, "rb") as f:
        raw = f.read()
    if path.endswith(".zstd"):
        raw = subprocess.run(["zstd", "-dc"], input=raw, check=True, capture_output=True).stdout
    if path.endswith(".json"):
        return json.loads(raw)
    return msgpack.unpackb(raw, timestamp=3)


def normal(value):
    # Dates as text, so that what JSON and MessagePack give back compares.
    return json.loads(json.dumps(value, default=lambda d: d.isoformat()))


want = normal(read_back(work + "/packages.json"))


def parses_back(path):
    def check(_out):
        got = normal(read_back(path))
        if got != want:
            raise SystemExit(f"{path} does not parse back to the input")
    return check


for (label, ours, peer, peer_name), peer_out in zip(rows, ("j.json", "p.msgpack",
                                                        "p.msgpack.zstd")):
    pairs.compare(f"{label}: {entries} entries read and written whole",
                  pairs.Side("vemo-probe repo write", ours, check=parses_back(ours[-1])),
                  pairs.Side(peer_name, peer, check=parses_back(os.path.join(work, peer_out))),
                  unit=(1e3, " ms"))
# Both sides wrote the same thing (the zstd frames differ: the tool names no content size).
if open(work + "/o.msgpack", "rb").read() != open(work + "/p.msgpack", "rb").read():
    sys.exit("the MessagePack outputs differ")
print("MessagePack outputs byte-identical: yes")
PY
