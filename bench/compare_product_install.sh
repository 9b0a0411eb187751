#!/usr/bin/env bash
# Product packages beside hand-written pipelines: packing a source tree (CLIENT_DATA, VEMO) into
# a .vemo of gzipped cpio archives against `cpio -o | pigz` per directory plus the outer `cpio -o`,
# and installing it on a depot against `cpio -i` of the outer archive, `pigz -dc | cpio -i` of the
# inner ones and `du -sb` for the walk over the installed files. Prints seconds and the ratio.
# Usage: bench/compare_product_install.sh [BUILD_DIR] [TREE_MB]   (default: build, 1024)
set -euo pipefail
build=${1:-build}
size_mb=${2:-1024}
probe=$(realpath "$build/bin/vemo-probe")
work=${VEMO_BENCH_DIR:-${TMPDIR:-/tmp}/vemo_bench_product_$size_mb}
mkdir -p "$work"
/usr/bin/python3 "$(dirname "$0")/make_archive_tree.py" "$work" "$size_mb"
src=$work/src
if [ ! -d "$src" ]; then
  mkdir -p "$src/VEMO"
  cp -a "$work/tree" "$src/CLIENT_DATA"
  printf '[Package]\nversion = "1"\n[Product]\ntype = "localboot"\nid = "bench"\nname = "Bench"\nversion = "1.0"\npriority = 0\n' >"$src/VEMO/control.toml"
fi
user=$(id -un)
group=$(id -gn)

seconds() { /usr/bin/python3 -c 'import time; print(time.monotonic())'; }
ratio() { /usr/bin/python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

run_pack_ours() {
  rm -rf "$work/out" && mkdir -p "$work/out"
  "$probe" product pack "$src" "$work/out" --format cpio --compression gzip >/dev/null
}
run_pack_bare() {
  rm -rf "$work/bare" && mkdir -p "$work/bare"
  for d in CLIENT_DATA VEMO; do
    (cd "$src/$d" && find . -mindepth 1 -printf '%P\n' | cpio -o -H crc --quiet | pigz >"$work/bare/$d.cpio.gz")
  done
  (cd "$work/bare" && printf 'CLIENT_DATA.cpio.gz\nVEMO.cpio.gz\n' | cpio -o -H crc --quiet >bench_1.0-1.vemo)
}
run_install_ours() {
  rm -rf "$work/depot" && mkdir -p "$work/depot"
  # This user and group own the client data (the service's user need not exist here).
  "$probe" product install "$work/out/bench_1.0-1.vemo" "$work/depot" --temp-dir "$work" \
    --owner "$user" --group "$group" >/dev/null
}
run_install_bare() {
  rm -rf "$work/bdepot" "$work/bunpack" && mkdir -p "$work/bdepot/bench" "$work/bunpack"
  (cd "$work/bunpack" && cpio -i --quiet <"$work/bare/bench_1.0-1.vemo")
  (cd "$work/bdepot/bench" && pigz -dc "$work/bunpack/CLIENT_DATA.cpio.gz" | cpio -id --quiet)
  du -sb "$work/bdepot/bench" >/dev/null
  chgrp -R "$group" "$work/bdepot/bench"
}

for pair in 1 2 3; do
  for what in pack install; do
    a=$(seconds); "run_${what}_ours"; b=$(seconds)
    c=$(seconds); "run_${what}_bare"; d=$(seconds)
    ours=$(/usr/bin/python3 -c "print('%.2f' % ($b - $a))")
    bare=$(/usr/bin/python3 -c "print('%.2f' % ($d - $c))")
    echo "pair $pair $what: ours ${ours}s, bare ${bare}s, ratio $(ratio "$ours" "$bare")"
  done
done
echo "(user $user, group $group)"
