#!/usr/bin/env bash
# patch_text_file of vemo-script beside `sed -i 's/{{ *X *}}/v/g'` on a copy of the same file:
# a 100 MB UTF-8 file of configuration-like lines with a placeholder on every tenth line.
# Runs in pairs (the two sides one after the other, which goes first alternating), both pinned
# to the same core, each on a fresh copy of the input that is written and synced to disk before
# the clock starts, so neither side pays for the other's writeback. TEXTFILE_BENCH_PAIRS (5)
# pairs on a quiet machine, then as many with a busy loop on every core; wall and CPU seconds
# and peak RSS (GNU time, the whole program) as median and range, and the ratio sed/ours per
# pair. Both results are checked to be the same bytes.
# Usage: bench/compare_textfile.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" <<'PY'
import filecmp, os, shutil, signal, statistics, subprocess, sys, tempfile

build = sys.argv[1]
pairs = int(os.environ.get("TEXTFILE_BENCH_PAIRS", "5"))
size_mb = int(os.environ.get("TEXTFILE_BENCH_MB", "100"))
cpus = sorted(os.sched_getaffinity(0))
core = int(os.environ.get("TEXTFILE_BENCH_CORE", str(cpus[-1])))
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

ours_file = os.path.join(work, "ours.conf")
sed_file = os.path.join(work, "sed.conf")
ours_py = os.path.join(work, "patch.py")
with open(ours_py, "w") as f:
    f.write("from vemoscript.file.text import patch_text_file\n"
            f"patch_text_file({ours_file!r}, params={{'X': 'v'}})\n")
SIDES = {"vemo-script": ([script, "-l", "0", "run", ours_py], ours_file),
         "sed -i": (["sed", "-i", "s/{{ *X *}}/v/g", sed_file], sed_file)}


def fresh_copy(target):
    # The copy is on disk before the run: its writeback is nobody's cost.
    shutil.copyfile(template, target)
    fd = os.open(target, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    os.sync()


def run_once(name):
    argv, target = SIDES[name]
    fresh_copy(target)
    out = subprocess.run(["taskset", "-c", str(core), "/usr/bin/time", "-f", "%e %U %S %M"]
                         + argv, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(out.stderr)
    secs, user, system, rss = out.stderr.strip().splitlines()[-1].split()
    return float(secs), float(user) + float(system), int(rss) / 1024


def measure(label):
    samples = {name: [] for name in SIDES}
    ratios = []
    for i in range(pairs):
        order = list(SIDES) if i % 2 == 0 else list(reversed(SIDES))
        got = {name: run_once(name) for name in order}
        for name in SIDES:
            samples[name].append(got[name])
        ratios.append(got["sed -i"][0] / got["vemo-script"][0])
    assert filecmp.cmp(ours_file, sed_file, shallow=False), "results differ"
    print(f"{label}: {pairs} pairs on core {core}, median [min-max]")
    print(f"{'runner':<12} {'seconds':>22} {'CPU s':>22} {'peak RSS MB':>12}")
    for name in SIDES:
        secs = [s[0] for s in samples[name]]
        cpu = [s[1] for s in samples[name]]
        rss = max(s[2] for s in samples[name])
        print(f"{name:<12} {statistics.median(secs):8.2f} [{min(secs):5.2f}-{max(secs):5.2f}]"
              f" {statistics.median(cpu):8.2f} [{min(cpu):5.2f}-{max(cpu):5.2f}] {rss:12.1f}")
    print(f"speed vs sed: {statistics.median(ratios):.2f}x "
          f"[{min(ratios):.2f}-{max(ratios):.2f}]")


def busy_loops():
    # One spinning process per core, ours alone to stop.
    code = "while True:\n    pass\n"
    return [subprocess.Popen(["/usr/bin/python3", "-c", code]) for _ in cpus]


print(f"file {os.path.getsize(template) / 1024 / 1024:.1f} MB")
measure("quiet")
load = busy_loops()
try:
    measure("loaded (a busy loop on every core)")
finally:
    for p in load:
        p.send_signal(signal.SIGTERM)
    for p in load:
        p.wait()
shutil.rmtree(work)
PY
