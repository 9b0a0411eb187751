#!/usr/bin/env bash
# The management library's md5sum (through `vemo-probe util md5`) beside coreutils' md5sum on one
# file of MD5_BENCH_MB (2048) MiB in the page cache (read once first), whole process against whole
# process. Pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS);
# every run's digest must be the one Python's hashlib gives.
# Usage: bench/compare_md5.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import hashlib, os, shutil, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(sys.argv[2], "lib"))
import pairs

probe = os.path.join(sys.argv[1], "bin", "vemo-probe")
size_mb = int(os.environ.get("MD5_BENCH_MB", "2048"))
work = tempfile.mkdtemp(prefix="vemo_bench_md5_")
blob = os.path.join(work, "blob")
digest = hashlib.md5()
with open(blob, "wb") as f:
    block = os.urandom(1 << 20)
    for _ in range(size_mb):
        f.write(block)
        digest.update(block)
want = digest.hexdigest()


def right(out):
    if out.split()[0].decode() != want:
        raise SystemExit(f"digest {out!r}, {want} expected")


try:
    subprocess.run(["cat", blob], check=True, stdout=subprocess.DEVNULL)
    pairs.compare(f"md5 of {size_mb} MiB",
                  pairs.Side("vemo-probe util md5", [probe, "util", "md5", blob], check=right),
                  pairs.Side("md5sum", ["md5sum", blob], check=right))
finally:
    shutil.rmtree(work)
PY
