#!/usr/bin/env bash
# The management library's archives through the outside tools beside the bare pipelines they
# wrap: create and extract a tree as .tar.gz and .cpio.gz with `vemo-probe archive-tools`
# against `tar -I pigz -cf`, `cpio -o | pigz`, `tar -I pigz -xf` and `pigz -dc | cpio -i`.
# Both sides do the same work: the same names in the same order, pigz --rsyncable at its
# default level on every core it is given, no links followed. Pairs, pinning and figures by
# bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS: pin to several CPUs, e.g. 4-7, to give
# pigz room); the target is emptied and the page cache synced before each run, untimed. Checked
# every run: a created archive lists every entry of the tree, an extracted tree is the tree
# (diff -r).
# Usage: bench/compare_archive_tools.sh [BUILD_DIR] [TREE_MB] [WHAT]
#        (default: build-rel, 1024, all; WHAT: create-tar, create-cpio, extract-tar, extract-cpio)
set -euo pipefail
build=${1:-build-rel}
size_mb=${2:-1024}
what=${3:-all}
probe=$(realpath "$build/bin/vemo-probe")
work=${VEMO_BENCH_DIR:-${TMPDIR:-/tmp}/vemo_bench_archive_tools_$size_mb}
tree=$work/tree
mkdir -p "$work"
/usr/bin/python3 "$(dirname "$0")/make_archive_tree.py" "$work" "$size_mb"
# The probe walks each directory it is given in byte order of the names; the bare tools get the
# list in that order too.
(cd "$tree" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort) > "$work/list"
bytes=$(du -sb "$tree" | cut -f1)
echo "tree: $((bytes / 1048576)) MiB in $(wc -l < "$work/list") entries; $(nproc) cores"
mapfile -t paths < <(cd "$tree" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | LC_ALL=C sort)

ours_create_tar() { "$probe" archive-tools create tar gzip "$work/v.tar.gz" "$tree" -- $top; }
bare_create_tar() {
  tar --no-recursion -I "pigz --rsyncable" -cf "$work/b.tar.gz" -C "$tree" -T "$work/list"
}
ours_create_cpio() { "$probe" archive-tools create cpio gzip "$work/v.cpio.gz" "$tree" -- $top; }
bare_create_cpio() {
  cd "$tree" && cpio -o -H crc --quiet < "$work/list" | pigz --rsyncable > "$work/b.cpio.gz"
}
ours_extract_tar() { "$probe" archive-tools extract "$work/v.tar.gz" "$work/x"; }
bare_extract_tar() { tar -I pigz -xf "$work/b.tar.gz" -C "$work/x"; }
ours_extract_cpio() { "$probe" archive-tools extract "$work/v.cpio.gz" "$work/x"; }
bare_extract_cpio() {
  cd "$work/x" && pigz -dc "$work/b.cpio.gz" | cpio -idmu --quiet --no-absolute-filenames
}
export -f ours_create_tar bare_create_tar ours_create_cpio bare_create_cpio ours_extract_tar \
  bare_extract_tar ours_extract_cpio bare_extract_cpio
# The functions run in a child bash (below taskset). The tree's top level holds no name with
# blanks.
export probe tree work top="${paths[*]}"
for kind in tar cpio; do
  [ -f "$work/v.$kind.gz" ] && [ -f "$work/b.$kind.gz" ] || {
    bash -c "ours_create_$kind" && bash -c "bare_create_$kind"
  }
done

/usr/bin/python3 - "$(cd "$(dirname "$0")" && pwd)" "$work" "$what" <<'PY'
import os, shutil, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs
work, what = sys.argv[2], sys.argv[3]
with open(os.path.join(work, "list")) as f:
    want = sorted(line.rstrip("\n") for line in f)


def prepare():
    shutil.rmtree(os.path.join(work, "x"), ignore_errors=True)
    os.makedirs(os.path.join(work, "x"))
    subprocess.run(["sync"], check=True)


def lists_tree(archive, kind):
    lister = "tar -tzf {}" if kind == "tar" else "pigz -dc {} | cpio -it --quiet"

    def check(_out):
        out = subprocess.run(lister.format(archive), shell=True, check=True, capture_output=True,
                             text=True).stdout
        names = sorted(n.removeprefix("./").rstrip("/") for n in out.splitlines())
        if [n for n in names if n not in ("", ".")] != want:
            raise SystemExit(f"{archive} does not list the tree's entries")
    return check


def extracted(_out):
    subprocess.run(["diff", "-r", "-q", os.path.join(work, "tree"), os.path.join(work, "x")],
                   check=True)


for kind in ("tar", "cpio"):
    if what in ("all", f"create-{kind}"):
        pairs.compare(f"create .{kind}.gz",
                      pairs.Side("vemo archive-tools", ["bash", "-c", f"ours_create_{kind}"],
                                 prepare=prepare, check=lists_tree(f"{work}/v.{kind}.gz", kind)),
                      pairs.Side("bare pipeline", ["bash", "-c", f"bare_create_{kind}"],
                                 prepare=prepare, check=lists_tree(f"{work}/b.{kind}.gz", kind)))
for kind in ("tar", "cpio"):
    if what in ("all", f"extract-{kind}"):
        pairs.compare(f"extract .{kind}.gz",
                      pairs.Side("vemo archive-tools", ["bash", "-c", f"ours_extract_{kind}"],
                                 prepare=prepare, check=extracted),
                      pairs.Side("bare pipeline", ["bash", "-c", f"bare_extract_{kind}"],
                                 prepare=prepare, check=extracted))
print("  goal: 0.95x each")
PY
rm -rf "$work/x"
