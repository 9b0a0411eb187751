#!/usr/bin/env bash
# The depot's librsync transfer files (through `vemo-probe backend rsync`, the code behind
# depot_librsyncSignature, depot_librsyncDeltaFile and depot_librsyncPatchFile) beside rdiff,
# the C tool over the same library, whole process against whole process:
#   signature  of a file of DEPOT_RSYNC_MB (1024) MiB, MD4 format, block 2048, strong sum 8;
#   patch      of that file into its new version (a block changed every 64 MiB, 1 MiB inserted
#              in the middle) from rdiff's delta.
# Pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS). Every
# run is checked: the signatures byte for byte equal to rdiff's, the patched file's MD5 that of
# the new version.
# Usage: bench/compare_depot_rsync.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import hashlib, os, shutil, subprocess, sys, tempfile
sys.path.insert(0, os.path.join(sys.argv[2], "lib"))
import pairs

probe = os.path.join(sys.argv[1], "bin", "vemo-probe")
size_mb = int(os.environ.get("DEPOT_RSYNC_MB", "1024"))
work = tempfile.mkdtemp(prefix="vemo_bench_rsync_")
old, new = os.path.join(work, "old"), os.path.join(work, "new")
try:
    chunk = os.urandom(1 << 20)
    with open(old, "wb") as o, open(new, "wb") as n:
        for i in range(size_mb):
            block = chunk[i:] + chunk[:i]
            o.write(block)
            if i % 64 == 0:
                block = block[:4096] + os.urandom(2048) + block[6144:]
            n.write(block)
            if i == size_mb // 2:
                n.write(os.urandom(1 << 20))
    md5_new = hashlib.md5()
    with open(new, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            md5_new.update(piece)
    sig = os.path.join(work, "rdiff.sig")
    subprocess.run(["rdiff", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature",
                    old, sig], check=True)
    delta = os.path.join(work, "rdiff.delta")
    subprocess.run(["rdiff", "delta", sig, new, delta], check=True)
    with open(sig, "rb") as f:
        expected_sig = f.read()

    def same_signature(path):
        def check(_out):
            with open(path, "rb") as f:
                if f.read() != expected_sig:
                    raise AssertionError("signature differs from rdiff's: " + path)
            os.unlink(path)
        return check

    def patched_right(path):
        def check(_out):
            digest = hashlib.md5()
            with open(path, "rb") as f:
                for piece in iter(lambda: f.read(1 << 20), b""):
                    digest.update(piece)
            if digest.hexdigest() != md5_new.hexdigest():
                raise AssertionError("patched file differs from the new version: " + path)
            os.unlink(path)
        return check

    ours_sig, theirs_sig = os.path.join(work, "ours.sig"), os.path.join(work, "theirs.sig")
    pairs.compare(
        "signature of %d MiB" % size_mb,
        pairs.Side("vemo", [probe, "backend", "rsync", "signature", old, ours_sig],
                   check=same_signature(ours_sig)),
        pairs.Side("rdiff", ["rdiff", "--force", "-H", "md4", "-R", "rollsum", "-b", "2048",
                                "-S", "8", "signature", old, theirs_sig],
                   check=same_signature(theirs_sig)))
    ours_new, theirs_new = os.path.join(work, "ours.new"), os.path.join(work, "theirs.new")
    pairs.compare(
        "patch of %d MiB" % size_mb,
        pairs.Side("vemo", [probe, "backend", "rsync", "patch", old, delta, ours_new],
                   check=patched_right(ours_new)),
        pairs.Side("rdiff", ["rdiff", "--force", "patch", old, delta, theirs_new],
                   check=patched_right(theirs_new)))
finally:
    shutil.rmtree(work, ignore_errors=True)
PY
