#!/usr/bin/env bash
# run_command of vemo-script beside Debian's Python subprocess.run(capture_output=True):
# capturing `seq 1 100000`, and `head -c 500M /dev/zero` read by truncating reads (Python: read
# in chunks from the pipe). Each runner measures the operation itself (without the start of the
# program and its interpreter): in-process figure against in-process figure, each run checked by
# the runner (every line, every byte counted). Pairs, pinning and figures by bench/lib/pairs.py
# (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS). A plain `sh -c 'cmd > /dev/null'` is timed beside them as
# the floor (whole process, median of five).
# Usage: bench/compare_process.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import os, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(sys.argv[2], "lib"))
import pairs

build = sys.argv[1]
work = tempfile.mkdtemp(prefix="vemo_bench_process_")
script = os.path.join(build, "bin", "vemo-script")

OURS = {
    "seq": "import time\nt = time.monotonic()\n"
           "from vemoscript.process import run_command\n"
           "p = run_command('seq 1 100000')\n"
           "assert len(p.get_output_lines()) == 100000\n"
           "print(time.monotonic() - t)\n",
    "head": "import time\nt = time.monotonic()\n"
            "from vemoscript.process import Process\n"
            "n = 0\n"
            "with Process(command='head -c 500M /dev/zero', capture_output='stdout') as p:\n"
            "    while True:\n"
            "        data = p.read_stdout_bytes(timeout=1)\n"
            "        n += len(data)\n"
            "        if not data and not p.is_running(0):\n"
            "            data = p.read_stdout_bytes(timeout=0)\n"
            "            n += len(data)\n"
            "            if not data:\n"
            "                break\n"
            "assert n == 500 * 1024 * 1024, n\n"
            "print(time.monotonic() - t)\n",
}
PYTHON = {
    "seq": "import time\nt = time.monotonic()\n"
           "import subprocess\n"
           "p = subprocess.run(['seq', '1', '100000'], capture_output=True)\n"
           "assert len(p.stdout.decode().splitlines()) == 100000\n"
           "print(time.monotonic() - t)\n",
    "head": "import time\nt = time.monotonic()\n"
            "import subprocess\n"
            "n = 0\n"
            "with subprocess.Popen(['head', '-c', '500M', '/dev/zero'], stdout=subprocess.PIPE) as p:\n"
            "    while data := p.stdout.read1(100000):\n"
            "        n += len(data)\n"
            "assert n == 500 * 1024 * 1024, n\n"
            "print(time.monotonic() - t)\n",
}
SHELL = {"seq": "seq 1 100000 > /dev/null", "head": "head -c 500M /dev/zero > /dev/null"}


def figure(out):
    return float(out.split()[-1])


for case in ("seq", "head"):
    ours = os.path.join(work, f"{case}.py")
    with open(ours, "w") as f:
        f.write(OURS[case])
    pairs.compare(f"{case}: the operation alone",
                  pairs.Side("vemo-script run_command", [script, "-l", "0", "run", ours],
                             figure=figure),
                  pairs.Side("python3 subprocess", ["/usr/bin/python3", "-c", PYTHON[case]],
                             figure=figure))
    floor = []
    for _ in range(5):
        t = time.perf_counter()
        subprocess.run(pairs.pinned(["sh", "-c", SHELL[case]]), check=True)
        floor.append(time.perf_counter() - t)
    print(f"  sh -c '{SHELL[case]}': median {statistics.median(floor):.3f} s "
          f"({min(floor):.3f}-{max(floor):.3f}), whole process")
PY
