#!/usr/bin/env bash
# Our file digests beside the command-line tools on the same 1 GiB file (page cache warm).
# Usage: bench/compare_hashing.sh [BUILD_DIR]   (the build must contain bench/bench_hashing)
set -euo pipefail
build=${1:-build}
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
"$build/bench/bench_hashing" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
best() {  # best wall time of five runs, in MiB/s (as Google Benchmark counts)
  /usr/bin/python3 - "$file" "$@" <<'PY'
import os, subprocess, sys, time
size = os.path.getsize(sys.argv[1])
best = min(
    (lambda t: (subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, check=True),
                time.perf_counter() - t)[1])(time.perf_counter()) for _ in range(5))
print(f"{size / best / 1048576:8.1f} MiB/s ({best:.3f} s)")
PY
}
echo "b3sum --num-threads 1: $(best b3sum --num-threads 1 "$file")"
echo "md5sum:                $(best md5sum "$file")"
# Same digests as the tools on the 1 GiB file, with flat memory (maximum resident size).
for alg in blake3 md5; do
  tool=$([ $alg = blake3 ] && echo b3sum || echo md5sum)
  ours=$( { /usr/bin/time -f "%M" "$build/bin/vemo-probe" hash $alg "$file" > "$file.$alg"; } 2>&1 )
  want=$($tool "$file" | cut -d' ' -f1)
  got=$(cat "$file.$alg")
  rm -f "$file.$alg"
  [ "$got" = "$want" ] && same=same || same=DIFFERENT
  echo "$alg digest of 1 GiB: $same as $tool ($got), max RSS of vemo-probe ${ours} KiB"
done
