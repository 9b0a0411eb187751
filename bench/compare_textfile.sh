#!/usr/bin/env bash
# patch_text_file of vemo-script beside `sed -i 's/{{ *X *}}/v/g'` on a copy of the same file,
# whole process against whole process: a 100 MB (TEXTFILE_BENCH_MB) UTF-8 file of
# configuration-like lines with a placeholder on every tenth line. Each run gets a fresh copy of
# the input that is written and synced to disk before the clock starts, so neither side pays for
# the other's writeback. Pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS,
# VEMO_BENCH_CPUS), first on the machine as it is, then (unless TEXTFILE_BENCH_LOADED=0) with a
# busy loop on every core; every result must be the bytes a substitution in Python gives. Peak
# RSS of each side by GNU time.
# Usage: bench/compare_textfile.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import hashlib, os, re, shutil, signal, subprocess, sys, tempfile
sys.path.insert(0, os.path.join(sys.argv[2], "lib"))
import pairs

build = sys.argv[1]
size_mb = int(os.environ.get("TEXTFILE_BENCH_MB", "100"))
work = tempfile.mkdtemp(prefix="vemo_bench_textfile_")
script = os.path.join(build, "bin", "vemo-script")
template = os.path.join(work, "template.conf")

with open(template, "w") as f:
    written, n = 0, 0
    while written < size_mb * 1024 * 1024:
        if n % 10 == 0:
            line = f"option_{n} = prefix {{{{ X }}}} suffix value {n}\n"
        else:
            line = f"option_{n} = some ordinary setting value number {n}\n"
        f.write(line)
        written += len(line)
        n += 1
with open(template, "rb") as f:
    want = hashlib.sha256(re.sub(rb"{{ *X *}}", b"v", f.read())).hexdigest()

ours_file = os.path.join(work, "ours.conf")
sed_file = os.path.join(work, "sed.conf")
ours_py = os.path.join(work, "patch.py")
with open(ours_py, "w") as f:
    f.write("from vemoscript.file.text import patch_text_file\n"
            f"patch_text_file({ours_file!r}, params={{'X': 'v'}})\n")


def fresh_copy(target):
    # The copy is on disk before the run: its writeback is nobody's cost.
    def prepare():
        shutil.copyfile(template, target)
        fd = os.open(target, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.sync()
    return prepare


def patched(target):
    def check(_out):
        with open(target, "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != want:
                raise SystemExit(f"{target}: not the substituted text")
    return check


def measure(label):
    pairs.compare(f"{label}: {os.path.getsize(template) / 1048576:.1f} MB",
                  pairs.Side("vemo-script", [script, "-l", "0", "run", ours_py],
                             prepare=fresh_copy(ours_file), check=patched(ours_file), peak_rss=True),
                  pairs.Side("sed -i", ["sed", "-i", "s/{{ *X *}}/v/g", sed_file],
                             prepare=fresh_copy(sed_file), check=patched(sed_file), peak_rss=True))


try:
    measure("as the machine is")
    if os.environ.get("TEXTFILE_BENCH_LOADED", "1") != "0":
        # One spinning process per core, ours alone to stop.
        code = "while True:\n    pass\n"
        load = [subprocess.Popen(["/usr/bin/python3", "-c", code])
                for _ in sorted(os.sched_getaffinity(0))]
        try:
            measure("a busy loop on every core")
        finally:
            for p in load:
                p.send_signal(signal.SIGTERM)
            for p in load:
                p.wait()
finally:
    shutil.rmtree(work)
PY
