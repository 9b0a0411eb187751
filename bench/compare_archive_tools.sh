#!/usr/bin/env bash
# The management library's archives through the outside tools beside the bare pipelines they
# wrap: create and extract a tree as .tar.gz and .cpio.gz with `vemo-probe archive-tools`
# against `tar -I pigz -cf`, `cpio -o | pigz`, `tar -xzf`, `tar -I pigz -xf` and
# `pigz -dc | cpio -i`. Each line gives the wall time, the CPU time of the children (pigz on
# every core shows as CPU well above wall) and the overhead against the bare pipeline.
# Usage: bench/compare_archive_tools.sh [BUILD_DIR] [TREE_MB] [ROUNDS]   (default: build, 1024, 3)
set -euo pipefail
build=${1:-build}
size_mb=${2:-1024}
rounds=${3:-3}
probe=$(realpath "$build/bin/vemo-probe")
work=${VEMO_BENCH_DIR:-${TMPDIR:-/tmp}/vemo_bench_archive_tools_$size_mb}
tree=$work/tree
mkdir -p "$work"
/usr/bin/python3 "$(dirname "$0")/make_archive_tree.py" "$work" "$size_mb"
(cd "$tree" && find . -mindepth 1 | sed 's|^\./||' | sort) > "$work/list"
bytes=$(du -sb "$tree" | cut -f1)
echo "tree: $((bytes / 1048576)) MiB in $(wc -l < "$work/list") entries; $(nproc) cores;" \
  "best of $rounds rounds"
# The probe lists a directory with everything below it, as the bare tools get it from the list.
mapfile -t paths < <(cd "$tree" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | sort)

# best <label> <command...>: the best wall time of the rounds (with its CPU time) into $best.
declare -A wall
best() {
  local label=$1 w c b=""
  shift
  for _ in $(seq "$rounds"); do
    rm -rf "$work/x" && mkdir -p "$work/x"
    sync
    /usr/bin/time -o "$work/time" -f "%e %U %S" "$@" > /dev/null 2> "$work/err" || {
      echo "$label failed: $(tail -5 "$work/err")"
      return 1
    }
    read -r w u s < <(tail -1 "$work/time")
    c=$(/usr/bin/python3 -c "print(f'{$u + $s:.2f}')")
    if [ -z "$b" ] || /usr/bin/python3 -c "import sys; sys.exit(0 if $w < $b else 1)"; then
      b=$w
      bc=$c
    fi
  done
  wall[$label]=$b
  printf '%-48s %7.2f s wall %8.2f s cpu\n' "$label" "$b" "$bc"
}
overhead() {  # ours, bare
  /usr/bin/python3 -c "import sys; o, b = float(sys.argv[1]), float(sys.argv[2]); \
print(f'  overhead of {sys.argv[3]}: {100 * (o - b) / b:+.1f} %')" "${wall[$1]}" "${wall[$2]}" "$1"
}

cpio_bare() { cd "$tree" && cpio -o -H crc --quiet < "$work/list" | pigz --rsyncable > "$work/b.cpio.gz"; }
cpio_bare_x() { cd "$work/x" && pigz -dc "$work/b.cpio.gz" | cpio -idmu --quiet --no-absolute-filenames; }
export -f cpio_bare cpio_bare_x
export tree work

best "create .tar.gz (vemo archive-tools)" "$probe" archive-tools create tar gzip "$work/v.tar.gz" "$tree" -- "${paths[@]}"
best "create tar -I pigz -cf (bare)" tar --no-recursion -I "pigz --rsyncable" -cf "$work/b.tar.gz" -C "$tree" -T "$work/list"
overhead "create .tar.gz (vemo archive-tools)" "create tar -I pigz -cf (bare)"
best "create .cpio.gz (vemo archive-tools)" "$probe" archive-tools create cpio gzip "$work/v.cpio.gz" "$tree" -- "${paths[@]}"
best "create cpio -o | pigz (bare)" bash -c cpio_bare
overhead "create .cpio.gz (vemo archive-tools)" "create cpio -o | pigz (bare)"

best "extract .tar.gz (vemo archive-tools)" "$probe" archive-tools extract "$work/v.tar.gz" "$work/x"
diff -r -q "$tree" "$work/x" > /dev/null || echo "  the extracted tree differs"
best "extract tar -xzf (bare)" tar -xzf "$work/b.tar.gz" -C "$work/x"
best "extract tar -I pigz -xf (bare)" tar -I pigz -xf "$work/b.tar.gz" -C "$work/x"
overhead "extract .tar.gz (vemo archive-tools)" "extract tar -I pigz -xf (bare)"
best "extract .cpio.gz (vemo archive-tools)" "$probe" archive-tools extract "$work/v.cpio.gz" "$work/x"
diff -r -q "$tree" "$work/x" > /dev/null || echo "  the extracted tree differs"
best "extract pigz -dc | cpio -i (bare)" bash -c cpio_bare_x
overhead "extract .cpio.gz (vemo archive-tools)" "extract pigz -dc | cpio -i (bare)"
rm -rf "$work/x"
