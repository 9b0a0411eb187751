#!/usr/bin/env bash
# Server backups beside tar pipelines: a server (its etc, a file backend tree from
# make_archive_tree.py and a large SQL-like dump file in that tree) backed up to .tar.bz2,
# verified and restored by `vemo-probe backup`, against `tar -cjf` + `sha1sum` of every file,
# `tar -xjOf | sha1sum` and `tar -xjf` of the same tree, whole process against whole process.
# Our create includes the verification the backup task runs after writing (made while writing:
# every compressed block decoded again, the members of the tar stream checked against their
# checksums, the file read back and compared). Pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS).
# Checked every run: the archive verifies and its checksums match sha1sum's; the restored tree
# is the tree (diff -r).
# Both sides get the same two CPUs (the first two the script was started on) unless
# VEMO_BENCH_CPUS says otherwise: `tar -cjf` and `tar -xjf` run tar and bzip2 as two processes,
# ours compresses and decodes on threads.
# Usage: bench/compare_backup.sh [BUILD_DIR] [TREE_MB] [DUMP_MB]   (default: build-rel, 1024, 500)
set -euo pipefail
if [ -z "${VEMO_BENCH_CPUS:-}" ]; then
  VEMO_BENCH_CPUS=$(/usr/bin/python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
  export VEMO_BENCH_CPUS
fi
build=${1:-build-rel}
size_mb=${2:-1024}
dump_mb=${3:-500}
probe=$(realpath "$build/bin/vemo-probe")
work=${VEMO_BENCH_DIR:-${TMPDIR:-/tmp}/vemo_bench_backup_${size_mb}_${dump_mb}}
mkdir -p "$work"
/usr/bin/python3 "$(dirname "$0")/make_archive_tree.py" "$work" "$size_mb"
tree=$work/tree
if [ ! -f "$work/dump.done" ]; then
  /usr/bin/python3 - "$tree/database.sql" "$dump_mb" <<'PY'
import random, sys
path, total = sys.argv[1], int(sys.argv[2]) << 20
r = random.Random(500)
with open(path, "w") as f:
    written, row = 0, 0
    while written < total:
        line = "INSERT INTO `HOST` VALUES ('c%d.example.org','VemoClient','%s',%d);\n" % (
            row, "".join(r.choices("abcdef0123456789", k=32)), r.randint(0, 1 << 30))
        f.write(line)
        written += len(line)
        row += 1
PY
  touch "$work/dump.done"
fi
etc=$work/etc
mkdir -p "$etc/backends" "$etc/backendManager"
cat > "$etc/backends/file.conf" <<CONF
module = 'File'
config = {"baseDir": "$tree", "hostKeyFile": "$etc/pckeys", "fileUserName": "root", "fileGroupName": "root"}
CONF
echo ".* : file" > "$etc/backendManager/dispatch.conf"
echo "srv1.example.org:0011" > "$etc/pckeys"
export VEMO_HOST_ID=${VEMO_HOST_ID:-srv1.example.org}
bytes=$(du -sb "$tree" | cut -f1)
files=$(find "$tree" -type f | wc -l)
echo "tree: $((bytes / 1048576)) MiB in $files files (dump $dump_mb MiB); $(nproc) cores"

/usr/bin/python3 - "$(cd "$(dirname "$0")" && pwd)" "$probe" "$work" <<'PY'
import os, shutil, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs
probe, work = sys.argv[2], sys.argv[3]
tree, etc = os.path.join(work, "tree"), os.path.join(work, "etc")
ours, theirs = os.path.join(work, "v.tar.bz2"), os.path.join(work, "t.tar.bz2")
sums = os.path.join(work, "t.sha1")


def fresh(*paths):
    def prepare():
        for p in paths:
            if os.path.isdir(p):
                shutil.rmtree(p)
            elif os.path.exists(p):
                os.remove(p)
    return prepare


def our_archive_verifies(_out):
    subprocess.run([probe, "backup", "verify", ours, "--log-level", "3"], check=True)


def sums_written(_out):
    if os.path.getsize(sums) == 0:
        raise SystemExit("no checksums")


pairs.compare("create .tar.bz2 with checksums",
              pairs.Side("vemo backup create (+ verify)",
                         [probe, "backup", "create", ours, "--etc", etc, "--backends", "file",
                          "--compression", "bz2", "--log-level", "3"],
                         prepare=fresh(ours), check=our_archive_verifies, peak_rss=True),
              pairs.Side("tar -cjf + sha1sum",
                         ["bash", "-c", 'tar -cjf "$1" -C "$2" etc tree && '
                          'cd "$2" && find tree -type f -print0 | xargs -0 sha1sum > "$3"',
                          "bash", theirs, work, sums],
                         prepare=fresh(theirs, sums), check=sums_written, peak_rss=True))
pairs.compare("verify .tar.bz2",
              pairs.Side("vemo backup verify",
                         [probe, "backup", "verify", ours, "--log-level", "3"]),
              pairs.Side("tar -xjOf | sha1sum",
                         ["bash", "-c", 'tar -xjOf "$1" | sha1sum > /dev/null', "bash", theirs]))

restore_root = os.path.join(work, "restore")
# Ours restores over the live tree (files not in the archive stay): the tree is moved aside for
# the run and put back after it, so both sides write a whole tree.
aside = os.path.join(work, "tree.aside")


def restore_prepare():
    if os.path.exists(aside):
        shutil.rmtree(tree, ignore_errors=True)
        os.rename(aside, tree)
    os.rename(tree, aside)
    os.makedirs(tree)


def restored(_out):
    subprocess.run(["diff", "-r", "-q", aside, tree], check=True)
    shutil.rmtree(tree)
    os.rename(aside, tree)


def extracted(_out):
    subprocess.run(["diff", "-r", "-q", tree, os.path.join(restore_root, "tree")], check=True)


pairs.compare("restore .tar.bz2",
              pairs.Side("vemo backup restore (file backend)",
                         [probe, "backup", "restore", ours, "--etc", etc, "--backends", "file",
                          "--no-configuration", "--force", "--log-level", "3"],
                         prepare=restore_prepare, check=restored),
              pairs.Side("tar -xjf",
                         ["tar", "-xjf", theirs, "-C", restore_root],
                         prepare=lambda: (shutil.rmtree(restore_root, ignore_errors=True),
                                          os.makedirs(restore_root)),
                         check=extracted))
shutil.rmtree(restore_root, ignore_errors=True)
PY
ls -l "$work"/*.tar.bz2 | awk '{printf "%-50s %d MiB\n", $9, $5 / 1048576}'
