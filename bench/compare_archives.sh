#!/usr/bin/env bash
# Package archives beside tar pipelines: create and extract a tree (many small files, a few
# large ones) as .tar.zstd in process and as .tar.gz through pigz, against
# `tar -I 'zstd -3' -cf`, `tar -I pigz -cf` and `tar -xf`. Prints MB/s and peak RSS.
# Usage: bench/compare_archives.sh [BUILD_DIR] [TREE_MB]   (default: build, 2048)
set -euo pipefail
build=${1:-build}
size_mb=${2:-2048}
probe=$(realpath "$build/bin/vemo-probe")
work=${VEMO_BENCH_DIR:-${TMPDIR:-/tmp}/vemo_bench_archives_$size_mb}
tree=$work/tree
mkdir -p "$work"
/usr/bin/python3 "$(dirname "$0")/make_archive_tree.py" "$work" "$size_mb"
bytes=$(du -sb "$tree" | cut -f1)
files=$(find "$tree" -type f | wc -l)
echo "tree: $((bytes / 1048576)) MiB in $files files; $(nproc) cores"
sync

run() {  # label, command...: wall time and peak RSS through /usr/bin/time
  local label=$1
  shift
  cat "$work"/tree.done > /dev/null
  /usr/bin/time -o "$work/time" -f "%e %M" "$@" > /dev/null 2> "$work/err" || {
    echo "$label failed: $(cat "$work/err")"
    return 1
  }
  local out
  out=$(tail -1 "$work/time")
  local wall=${out% *} rss=${out#* }
  /usr/bin/python3 -c "import sys; b, w, rss = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]); \
print(f'{sys.argv[4]:<44} {b / max(w, 0.001) / 1e6:8.1f} MB/s  {w:7.2f} s  RSS {rss / 1024:7.1f} MiB')" \
    "$bytes" "$wall" "$rss" "$label"
}

fresh() { rm -rf "$1"; mkdir -p "$1"; }

rm -f "$work"/*.tar.*
run "create .tar.zstd in process (vemo)" "$probe" package create "$work/v.tar.zstd" "$tree" --compression zstd
run "create tar -I 'zstd -3' -cf" tar -I 'zstd -3' -cf "$work/t.tar.zst" -C "$tree" .
run "create .tar.gz through pigz (vemo)" "$probe" package create "$work/v.tar.gz" "$tree" --compression gz
run "create tar -I pigz -cf" tar -I pigz -cf "$work/t.tar.gz" -C "$tree" .
fresh "$work/x1"
run "extract .tar.zstd in process (vemo)" "$probe" package extract "$work/v.tar.zstd" "$work/x1"
fresh "$work/x2"
run "extract tar -I zstd -xf" tar -I zstd -xf "$work/t.tar.zst" -C "$work/x2"
fresh "$work/x3"
run "extract .tar.gz through pigz (vemo)" "$probe" package extract "$work/v.tar.gz" "$work/x3"
fresh "$work/x4"
run "extract tar -I pigz -xf" tar -I pigz -xf "$work/t.tar.gz" -C "$work/x4"
for x in x1 x3; do diff -r -q "$tree" "$work/$x" > /dev/null || echo "$x differs from the tree"; done
ls -l "$work"/*.tar.* | awk '{printf "%-40s %d MiB\n", $9, $5 / 1048576}'
rm -rf "$work"/x1 "$work"/x2 "$work"/x3 "$work"/x4
