#!/usr/bin/env bash
# Product packages beside hand-written pipelines: packing a source tree (CLIENT_DATA, VEMO) into
# a .vemo of gzipped cpio archives against `cpio -o | pigz` per directory plus the outer `cpio -o`,
# and installing it on a depot against `cpio -i` of the outer archive, `pigz -dc | cpio -i` of the
# inner ones and `du -sb` for the walk over the installed files, whole process against whole
# process.
# Usage: bench/compare_product_install.sh [BUILD_DIR] [TREE_MB]   (default: build-rel, 1024)
set -euo pipefail
build=${1:-build-rel}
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

run_pack_ours() {
  "$probe" product pack "$src" "$work/out" --format cpio --compression gzip >/dev/null
}
run_pack_bare() {
  for d in CLIENT_DATA VEMO; do
    (cd "$src/$d" && find . -mindepth 1 -printf '%P\n' | cpio -o -H crc --quiet | pigz >"$work/bare/$d.cpio.gz")
  done
  (cd "$work/bare" && printf 'CLIENT_DATA.cpio.gz\nVEMO.cpio.gz\n' | cpio -o -H crc --quiet >bench_1.0-1.vemo)
}
run_install_ours() {
  # This user and group own the client data (the service's user need not exist here).
  "$probe" product install "$work/out/bench_1.0-1.vemo" "$work/depot" --temp-dir "$work" \
    --owner "$user" --group "$group" >/dev/null
}
run_install_bare() {
  (cd "$work/bunpack" && cpio -i --quiet <"$work/bare/bench_1.0-1.vemo")
  (cd "$work/bdepot/bench" && pigz -dc "$work/bunpack/CLIENT_DATA.cpio.gz" | cpio -id --quiet)
  du -sb "$work/bdepot/bench" >/dev/null
  chgrp -R "$group" "$work/bdepot/bench"
}
export -f run_pack_ours run_pack_bare run_install_ours run_install_bare
export probe src work user group

# Pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS); the
# directories each run writes are emptied before it, untimed. Checked every run: each package
# holds both inner archives and its client data lists every entry of the tree; each installed
# tree is the source's client data (diff -r).
/usr/bin/python3 - "$(cd "$(dirname "$0")" && pwd)" "$work" "$src" <<'PY'
import os, shutil, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs
work, src = sys.argv[2], sys.argv[3]
entries = sum(len(d) + len(f) for _, d, f in os.walk(os.path.join(src, "CLIENT_DATA")))


def fresh(*dirs):
    def prepare():
        for d in dirs:
            shutil.rmtree(os.path.join(work, d), ignore_errors=True)
            os.makedirs(os.path.join(work, d))
    return prepare


def packed(package):
    def check(_out):
        names = subprocess.run(["cpio", "-it", "--quiet"], stdin=open(package, "rb"), check=True,
                               capture_output=True, text=True).stdout.split()
        if sorted(names) != ["CLIENT_DATA.cpio.gz", "VEMO.cpio.gz"]:
            raise SystemExit(f"{package} holds {names}")
        inner = os.path.join(work, "check")
        shutil.rmtree(inner, ignore_errors=True)
        os.makedirs(inner)
        subprocess.run(["cpio", "-i", "--quiet"], stdin=open(package, "rb"), cwd=inner, check=True)
        listing = subprocess.run("pigz -dc CLIENT_DATA.cpio.gz | cpio -it --quiet", shell=True,
                                 cwd=inner, check=True, capture_output=True, text=True).stdout
        if len([n for n in listing.splitlines() if n not in (".", "")]) != entries:
            raise SystemExit(f"{package}: client data does not list the tree's {entries} entries")
    return check


def installed(tree):
    def check(_out):
        # The depot keeps its own list of the installed files beside them.
        subprocess.run(["diff", "-r", "-q", "-x", "bench.files", os.path.join(src, "CLIENT_DATA"),
                        tree], check=True)
    return check


pairs.compare("pack",
              pairs.Side("vemo product pack", ["bash", "-c", "run_pack_ours"],
                         prepare=fresh("out"), check=packed(work + "/out/bench_1.0-1.vemo")),
              pairs.Side("cpio | pigz", ["bash", "-c", "run_pack_bare"],
                         prepare=fresh("bare"), check=packed(work + "/bare/bench_1.0-1.vemo")))
pairs.compare("install",
              pairs.Side("vemo product install", ["bash", "-c", "run_install_ours"],
                         prepare=fresh("depot"), check=installed(work + "/depot/bench")),
              pairs.Side("cpio -i, pigz -dc | cpio -i, du", ["bash", "-c", "run_install_bare"],
                         prepare=fresh("bdepot/bench", "bunpack"),
                         check=installed(work + "/bdepot/bench")))
PY
echo "(user $user, group $group)"
