#!/usr/bin/env bash
# Package archives beside tar pipelines: create and extract a tree (many small files, a few
# large ones) as .tar.zstd in process and as .tar.gz through pigz, against
# `tar -I 'zstd -3' -cf`, `tar -I pigz -cf` and `tar -xf` of the same compressions, whole process
# against whole process. Pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS,
# VEMO_BENCH_CPUS; pin to several CPUs, e.g. 4-7, to give the compressors room); the target is
# emptied before each run, untimed. Checked every run: a created archive lists every file of the
# tree (tar -t), an extracted tree is the tree (diff -r). Peak RSS of the last run of each side.
# Usage: bench/compare_archives.sh [BUILD_DIR] [TREE_MB]   (default: build-rel, 2048)
set -euo pipefail
build=${1:-build-rel}
size_mb=${2:-2048}
probe=$(realpath "$build/bin/vemo-probe")
work=${VEMO_BENCH_DIR:-${TMPDIR:-/tmp}/vemo_bench_archives_$size_mb}
tree=$work/tree
mkdir -p "$work"
/usr/bin/python3 "$(dirname "$0")/make_archive_tree.py" "$work" "$size_mb"
bytes=$(du -sb "$tree" | cut -f1)
files=$(find "$tree" -type f | wc -l)
echo "tree: $((bytes / 1048576)) MiB in $files files; $(nproc) cores"

/usr/bin/python3 - "$(cd "$(dirname "$0")" && pwd)" "$probe" "$work" <<'PY'
import os, shutil, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs
probe, work = sys.argv[2], sys.argv[3]
tree = os.path.join(work, "tree")
want = set()
for root, dirs, files in os.walk(tree):
    for n in files:
        want.add(os.path.relpath(os.path.join(root, n), tree))


def fresh(path):
    def prepare():
        shutil.rmtree(path, ignore_errors=True)
        if path.endswith("/x"):
            os.makedirs(path)
    return prepare


def lists_tree(archive, decompress):
    def check(_out):
        out = subprocess.run(["tar", "-I", decompress, "-tf", archive], check=True,
                             capture_output=True, text=True).stdout
        # Files only: a directory entry is written by tar, not by the package writer.
        names = {n.removeprefix("./") for n in out.splitlines() if not n.endswith("/")}
        if names != want:
            raise SystemExit(f"{archive} does not list the tree's entries")
    return check


def extracted(_out):
    subprocess.run(["diff", "-r", "-q", tree, os.path.join(work, "x")], check=True)


for kind, ext, tool, untool in (("zstd", "zstd", "zstd -3", "zstd"),
                                ("gz", "gz", "pigz", "pigz")):
    ours_archive, theirs_archive = f"{work}/v.tar.{ext}", f"{work}/t.tar.{ext}"
    pairs.compare(f"create .tar.{ext}",
                  pairs.Side("vemo package create",
                             [probe, "package", "create", ours_archive, tree, "--compression",
                              kind], prepare=fresh(ours_archive),
                             check=lists_tree(ours_archive, untool)),
                  pairs.Side(f"tar -I '{tool}' -cf",
                             ["tar", "-I", tool, "-cf", theirs_archive, "-C", tree, "."],
                             prepare=fresh(theirs_archive),
                             check=lists_tree(theirs_archive, untool)))
    pairs.compare(f"extract .tar.{ext}",
                  pairs.Side("vemo package extract",
                             [probe, "package", "extract", ours_archive, work + "/x"],
                             prepare=fresh(work + "/x"), check=extracted),
                  pairs.Side(f"tar -I {untool} -xf",
                             ["tar", "-I", untool, "-xf", theirs_archive, "-C", work + "/x"],
                             prepare=fresh(work + "/x"), check=extracted))
shutil.rmtree(work + "/x", ignore_errors=True)
PY
ls -l "$work"/*.tar.* | awk '{printf "%-40s %d MiB\n", $9, $5 / 1048576}'
