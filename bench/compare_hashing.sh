#!/usr/bin/env bash
# Our file digests beside the command-line tools on the same 1 GiB file (page cache warm): BLAKE3
# (`vemo-probe hash blake3`) beside `b3sum --num-threads 1` and MD5 (`vemo-probe hash md5`) beside
# md5sum, whole process against whole process. Pairs, pinning and figures by bench/lib/pairs.py
# (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS); every run's digest must be the one the tool gave before the
# pairs (MD5 also Python's hashlib). Then the maximum resident size of the probe (flat memory)
# and the in-process figures of bench_hashing.
# Usage: bench/compare_hashing.sh [BUILD_DIR]   (default build-rel; needs bench/bench_hashing)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
file=${VEMO_BENCH_FILE:-${TMPDIR:-/tmp}/vemo_bench_hashing.bin}
if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" != 1073741824 ]; then
  /usr/bin/python3 -c "
import random, sys
r = random.Random(7)
with open(sys.argv[1], 'wb') as f:
    for _ in range(1024):
        f.write(r.randbytes(1 << 20))" "$file"
fi
export VEMO_BENCH_FILE=$file
cat "$file" > /dev/null
/usr/bin/python3 - "$(cd "$(dirname "$0")" && pwd)" "$build/bin/vemo-probe" "$file" <<'PY'
import hashlib, os, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs
probe, file = sys.argv[2], sys.argv[3]
md5 = hashlib.md5()
with open(file, "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        md5.update(block)
want = {"md5": md5.hexdigest(),
        "blake3": subprocess.run(["b3sum", "--num-threads", "1", file], check=True,
                                 capture_output=True, text=True).stdout.split()[0]}


def digest_is(alg):
    def check(out):
        if out.split()[0].decode() != want[alg]:
            raise SystemExit(f"{alg}: {out!r}, {want[alg]} expected")
    return check


for alg, tool in (("blake3", ["b3sum", "--num-threads", "1"]), ("md5", ["md5sum"])):
    pairs.compare(f"{alg} of 1 GiB",
                  pairs.Side(f"vemo-probe hash {alg}", [probe, "hash", alg, file],
                             check=digest_is(alg)),
                  pairs.Side(" ".join(tool), tool + [file], check=digest_is(alg)))
PY
for alg in blake3 md5; do
  rss=$( { /usr/bin/time -f "%M" "$build/bin/vemo-probe" hash $alg "$file" > /dev/null; } 2>&1 )
  echo "$alg of 1 GiB: max RSS of vemo-probe $rss KiB"
done
echo "== in process: bench_hashing"
"$build/bench/bench_hashing" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
