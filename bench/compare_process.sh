#!/usr/bin/env bash
# run_command of vemo-script beside Debian's Python subprocess.run(capture_output=True) and a
# plain `sh -c 'cmd > /dev/null'`: capturing `seq 1 100000`, and `head -c 500M /dev/zero` read by
# truncating reads (Python: read in chunks from the pipe). Seconds and peak RSS of each runner
# (GNU time) of the whole program, and the seconds of the operation alone as the runner itself
# measures it (without the start of the program and its interpreter); best of
# PROCESS_BENCH_RUNS (3).
# Usage: bench/compare_process.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" <<'PY'
import os, subprocess, sys, tempfile

build = sys.argv[1]
runs = int(os.environ.get("PROCESS_BENCH_RUNS", "3"))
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


def measure(argv):
    best = None
    for _ in range(runs):
        out = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + argv, capture_output=True,
                             text=True, check=True)
        secs, rss = out.stderr.strip().splitlines()[-1].split()
        op = float(out.stdout.strip()) if out.stdout.strip() else float("nan")
        sample = (float(secs), op, int(rss) / 1024)
        best = sample if best is None or sample[0] < best[0] else best
    return best


print(f"{'case':<6} {'runner':<22} {'seconds':>8} {'operation':>10} {'peak RSS MB':>12}")
for case in ("seq", "head"):
    ours = os.path.join(work, f"{case}.py")
    with open(ours, "w") as f:
        f.write(OURS[case])
    rows = [
        ("vemo-script", [script, "-l", "0", "run", ours]),
        ("python3 subprocess", ["/usr/bin/python3", "-c", PYTHON[case]]),
        ("sh -c '... >/dev/null'", ["sh", "-c", SHELL[case]]),
    ]
    for name, argv in rows:
        secs, op, rss = measure(argv)
        print(f"{case:<6} {name:<22} {secs:8.2f} {op:10.2f} {rss:12.1f}")
PY
