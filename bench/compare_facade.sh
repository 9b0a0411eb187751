#!/usr/bin/env bash
# The system facade's copy and getCountAndSize (through vemo-probe, one pass-through hook
# registered, and without hooks) beside `cp -a` and `du -sbL`: a tree of FACADE_BENCH_FILES
# (10000) small files, and one file of FACADE_BENCH_MB (2048) MiB. Whole process against whole
# process; pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS).
# Every run is checked: the counts against the tree's own (du also counts the directories'
# sizes), every copy against its source (names, sizes, modes, contents; the large file by its
# size and its first and last MiB).
# Usage: bench/compare_facade.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import filecmp, json, os, shutil, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(sys.argv[2], "lib"))
import pairs

probe = os.path.join(sys.argv[1], "bin", "vemo-probe")
files = int(os.environ.get("FACADE_BENCH_FILES", "10000"))
size_mb = int(os.environ.get("FACADE_BENCH_MB", "2048"))
work = tempfile.mkdtemp(prefix="vemo_bench_facade_")

small = os.path.join(work, "small")
for i in range(files):
    d = os.path.join(small, f"d{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}"), "wb") as f:
        f.write(os.urandom(1 + i % 4096))
big = os.path.join(work, "big")
os.makedirs(big)
with open(os.path.join(big, "blob"), "wb") as f:
    chunk = os.urandom(1 << 20)
    for _ in range(size_mb):
        f.write(chunk)


def tree_figures(top):
    count = size = dirs = 0
    for root, dirnames, names in os.walk(top):
        dirs += os.stat(root).st_size
        for n in names:
            count += 1
            size += os.stat(os.path.join(root, n)).st_size
    return count, size, size + dirs


def same_tree(a, b):
    for root, dirnames, names in os.walk(a):
        other = os.path.join(b, os.path.relpath(root, a))
        if sorted(os.listdir(other)) != sorted(dirnames + names):
            raise SystemExit(f"copy of {root} holds other names")
        for n in names:
            x, y = os.path.join(root, n), os.path.join(other, n)
            sx, sy = os.stat(x), os.stat(y)
            if (sx.st_size, sx.st_mode) != (sy.st_size, sy.st_mode):
                raise SystemExit(f"copy of {x} differs in size or mode")
            if sx.st_size <= 1 << 22:
                if not filecmp.cmp(x, y, shallow=False):
                    raise SystemExit(f"copy of {x} differs")
            else:
                with open(x, "rb") as f, open(y, "rb") as g:
                    for at in (0, sx.st_size - (1 << 20)):
                        f.seek(at), g.seek(at)
                        if f.read(1 << 20) != g.read(1 << 20):
                            raise SystemExit(f"copy of {x} differs at {at}")


target = os.path.join(work, "target")


def clear():
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["sync"], check=True)


try:
    for label, tree in (("small files", small), ("one large file", big)):
        count, size, du_size = tree_figures(tree)

        def ours_counts(out, want=[count, size]):
            if json.loads(out) != want:
                raise SystemExit(f"count-size said {out!r}, the tree holds {want}")

        def du_counts(out, want=du_size):
            if int(out.split()[0]) != want:
                raise SystemExit(f"du said {out!r}, the tree holds {want}")

        copied = lambda out, tree=tree: same_tree(tree, target)
        pairs.compare(f"copy, {label}",
                      pairs.Side("vemo copy (hook)", [probe, "system", "--hook", "copy", tree,
                                                     target], prepare=clear, check=copied),
                      pairs.Side("cp -a", ["cp", "-a", tree, target], prepare=clear, check=copied))
        for hook in (["--hook"], []):
            pairs.compare(f"count and size, {label}{', hook' if hook else ''}",
                          pairs.Side("vemo getCountAndSize",
                                     [probe, "system", *hook, "count-size", tree],
                                     check=ours_counts),
                          pairs.Side("du -sbL", ["du", "-sbL", tree], check=du_counts))
finally:
    shutil.rmtree(work)
PY
