#!/usr/bin/env bash
# zsync control files and patching beside the zsync tools, on one 1 GB file (page cache warm).
#  - control file creation: `vemo-probe zsync make` beside `zsyncmake` at the same block size
#    (MB/s, maximum resident size);
#  - patching from a seed that holds every block: `vemo-probe zsync patch` beside `zsync -i seed`
#    (wall time, maximum resident size), each with both tools' control files.
# Usage: bench/compare_zsync.sh [BUILD_DIR]   (default build-rel; it must contain bin/vemo-probe)
set -euo pipefail
build=${1:-build-rel}
probe=$build/bin/vemo-probe
work=${VEMO_BENCH_DIR:-${TMPDIR:-/tmp}/vemo_bench_zsync}
mkdir -p "$work"
file=$work/f
size=1000000000
/usr/bin/python3 "$(dirname "$0")/make_random_file.py" "$file" 1000 11
cat "$file" > /dev/null
# Our block size for a file of this size (4096 above 100 MB), given to zsyncmake as well.
bs=4096

# best <label> <command...>: the best wall time of three runs and the largest resident size.
best() {
  local label=$1
  shift
  local best_s="" rss=0
  for _ in 1 2 3; do
    rm -f "$work/out" "$work/out.zs-old"
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2> "$work/stderr" ||
      { cat "$work/stderr"; exit 1; }
    read -r s m < "$work/time"
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; fi
    [ "$m" -gt "$rss" ] && rss=$m
  done
  awk -v l="$label" -v s="$best_s" -v r="$rss" -v n=$size \
    'BEGIN{printf "%-44s %7.2f s %8.1f MB/s  max RSS %7d KiB\n", l, s, n / s / 1e6, r}'
}

echo "control file of 1 GB, block size $bs:"
best "vemo-probe zsync make" "$probe" zsync make "$file" "$work/ours.zsync"
best "zsyncmake -b $bs" zsyncmake -b $bs -u f -o "$work/zm.zsync" "$file"
cmp <(head -c 200 "$work/ours.zsync" | grep -a -v MTime | grep -a -v Hash-Lengths | head -6) \
    <(head -c 200 "$work/zm.zsync" | grep -a -v MTime | grep -a -v Hash-Lengths | head -6) &&
  echo "headers agree (zsync, Filename, Blocksize, Length, URL, SHA-1)"

cp "$file" "$work/seed"
echo "patching 1 GB from a seed that holds every block:"
for control in ours.zsync zm.zsync; do
  best "vemo-probe zsync patch ($control)" \
    "$probe" zsync patch "$work/$control" "$work/out" --local "$work/seed" --keep-files
  cmp "$work/out" "$file"
  best "zsync -i seed ($control)" zsync -q -i "$work/seed" -o "$work/out" "$work/$control"
  cmp "$work/out" "$file"
done
rm -f "$work/out" "$work/out.zs-old" "$work/seed" "$work/time" "$work/stderr"
