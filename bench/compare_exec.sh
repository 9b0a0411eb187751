#!/usr/bin/env bash
# The management library's execute() beside Python's subprocess.run, both called from Python in
# one interpreter each (ours through vemo-script, theirs through Debian's python3):
#   - EXEC_BENCH_CALLS (1000) calls of ["/bin/true"] (argument vector, no shell), per call;
#   - the CPU time the caller spends while execute(["sleep", "2"]) waits (goal: under 2 % of a
#     core);
# EXEC_BENCH_PAIRS (5) pairs, the two sides alternately and pinned to the same core; prints the
# median and range of each side and the ratio (above 1: ours faster). md5 beside md5sum is
# bench/compare_md5.sh.
# Usage: bench/compare_exec.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" <<'PY'
import os, statistics, subprocess, sys, tempfile

script = os.path.join(sys.argv[1], "bin", "vemo-script")
calls = int(os.environ.get("EXEC_BENCH_CALLS", "1000"))
pairs = int(os.environ.get("EXEC_BENCH_PAIRS", "5"))
pin = ["taskset", "-c", "0"]
loop = """
import resource, sys, time
calls = {calls}
{setup}
start = time.perf_counter()
for _ in range(calls):
    {call}
per_call = (time.perf_counter() - start) / calls
before = resource.getrusage(resource.RUSAGE_SELF)
t0 = time.perf_counter()
{sleep}
wall = time.perf_counter() - t0
after = resource.getrusage(resource.RUSAGE_SELF)
cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
print(per_call, cpu / wall)
"""
ours_src = loop.format(calls=calls, setup="from VEMO.System import execute",
                       call='execute(["/bin/true"], shell=False)',
                       sleep='execute(["sleep", "2"], shell=False)')
theirs_src = loop.format(calls=calls, setup="import subprocess",
                         call='subprocess.run(["/bin/true"], capture_output=True, check=True)',
                         sleep='subprocess.run(["sleep", "2"], capture_output=True, check=True)')
work = tempfile.mkdtemp(prefix="vemo_bench_exec_")
ours_py = os.path.join(work, "ours.py")
with open(ours_py, "w") as f:
    f.write(ours_src)


def run(argv, stdin=None):
    out = subprocess.run(pin + argv, check=True, capture_output=True, text=True, input=stdin)
    per_call, share = out.stdout.split()
    return float(per_call), float(share)


ours, theirs = [], []
for i in range(pairs):
    sides = [("ours", lambda: run([script, "run", ours_py])),
             ("theirs", lambda: run(["/usr/bin/python3", "-"], theirs_src))]
    for name, side in (sides if i % 2 == 0 else sides[::-1]):
        (ours if name == "ours" else theirs).append(side())


def show(label, values, fmt):
    return f"{label} median {fmt(statistics.median(values))} ({fmt(min(values))}-{fmt(max(values))})"


o_call = [c for c, _ in ours]
t_call = [c for c, _ in theirs]
print(show("execute(['/bin/true'])", o_call, lambda v: f"{v * 1e6:.0f} us"))
print(show("subprocess.run(['/bin/true'])", t_call, lambda v: f"{v * 1e6:.0f} us"))
print(f"per call: {statistics.median(t_call) / statistics.median(o_call):.2f}x Python (goal 3x)")
print(show("CPU while execute waits", [s for _, s in ours], lambda v: f"{v * 100:.2f} %"),
      "(goal under 2 %)")
print(show("CPU while subprocess.run waits", [s for _, s in theirs], lambda v: f"{v * 100:.2f} %"))
PY
