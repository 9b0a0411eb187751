#!/usr/bin/env bash
# patch_text_file of vemo-script beside `sed -i 's/{{ *X *}}/v/g'` on a copy of the same file:
# a 100 MB UTF-8 file of configuration-like lines with a placeholder on every tenth line.
# Wall and CPU seconds and peak RSS of each (GNU time, the whole program), best of
# TEXTFILE_BENCH_RUNS (3); both results are checked to be the same bytes.
# Usage: bench/compare_textfile.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" <<'PY'
import filecmp, os, shutil, subprocess, sys, tempfile

build = sys.argv[1]
runs = int(os.environ.get("TEXTFILE_BENCH_RUNS", "3"))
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

ours_file = os.path.join(work, "ours.conf")
sed_file = os.path.join(work, "sed.conf")
ours_py = os.path.join(work, "patch.py")
with open(ours_py, "w") as f:
    f.write("from vemoscript.file.text import patch_text_file\n"
            f"patch_text_file({ours_file!r}, params={{'X': 'v'}})\n")


def measure(argv, target):
    best = None
    for _ in range(runs):
        shutil.copyfile(template, target)
        out = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M"] + argv, capture_output=True,
                             text=True)
        if out.returncode != 0:
            sys.exit(out.stderr)
        secs, user, system, rss = out.stderr.strip().splitlines()[-1].split()
        sample = (float(secs), float(user) + float(system), int(rss) / 1024)
        best = sample if best is None or sample[0] < best[0] else best
    return best


size = os.path.getsize(template) / 1024 / 1024
ours = measure([script, "-l", "0", "run", ours_py], ours_file)
sed = measure(["sed", "-i", "s/{{ *X *}}/v/g", sed_file], sed_file)
assert filecmp.cmp(ours_file, sed_file, shallow=False), "results differ"
print(f"file {size:.1f} MB, {runs} runs, best")
print(f"{'runner':<16} {'seconds':>8} {'CPU s':>8} {'peak RSS MB':>12} {'RSS/file':>9}")
for name, (secs, cpu, rss) in (("vemo-script", ours), ("sed -i", sed)):
    print(f"{name:<16} {secs:8.2f} {cpu:8.2f} {rss:12.1f} {rss / size:9.2f}")
print(f"speed vs sed: {sed[0] / ours[0]:.2f}x (CPU {sed[1] / ours[1]:.2f}x)")
shutil.rmtree(work)
PY
