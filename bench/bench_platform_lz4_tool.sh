#!/bin/sh
# The lz4 tool on the same kind of data as bench_platform (16 MiB of JSON-like lines), at -1,
# in memory (tmpfs) so that the disk does not count. Prints MB/s for compression and decompression.
set -eu
dir=$(mktemp -d /dev/shm/vemo-lz4-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 - "$dir/data" <<'PY'
import os, sys
rnd = os.urandom(1 << 16)
out = bytearray()
i = 0
while len(out) < (16 << 20):
    out += b'{"id":"client%d.example.org","state":"ok",' % (i % 5000)
    out += rnd[(i * 37) % 60000:(i * 37) % 60000 + 24] + b"}\n"
    i += 1
open(sys.argv[1], "wb").write(out)
PY
size=$(stat -c %s "$dir/data")
best() {  # best of 5 runs, seconds
  b=""
  for _ in 1 2 3 4 5; do
    s=$(date +%s.%N); "$@"; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
c=$(best sh -c "lz4 -1 -q -f '$dir/data' '$dir/data.lz4'")
d=$(best sh -c "lz4 -d -q -f '$dir/data.lz4' '$dir/data.out'")
echo "lz4 -1 compress:   $(echo "$size / $c / 1000000" | bc -l | cut -c1-7) MB/s (ratio $(echo "$(stat -c %s "$dir/data.lz4") / $size" | bc -l | cut -c1-5))"
echo "lz4 -d decompress: $(echo "$size / $d / 1000000" | bc -l | cut -c1-7) MB/s"
# The tool's own in-memory benchmark: no process start, no files, buffers kept between rounds.
tool=$(lz4 -b1 -i3 "$dir/data" 2>&1 | tr '\r' '\n' | grep 'MB/s ,' | tail -1)
echo "lz4 -b1 (compress, decompress): ${tool##*),}"
