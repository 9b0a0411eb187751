#!/usr/bin/env bash
# The management library's execute() beside Python's subprocess.run, both called from Python in
# one interpreter each (ours through vemo-script, theirs through Debian's python3), in-process
# figures on both sides:
#   - EXEC_BENCH_CALLS (1000) calls of ["/bin/true"] (argument vector, no shell), per call, from a
#     small parent and from one that holds EXEC_BENCH_BALLAST_MB (1024) MiB of touched memory;
#   - the CPU time the caller spends while execute(["sleep", "2"]) waits (goal: under 2 % of a
#     core);
#   - subprocess.run beside the floor under both: os.posix_spawn and waitpid of /bin/true alone.
# Pairs, pinning and the printed figures: bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS).
# Every call's output is checked (an echo comes back whole on both sides).
# Usage: bench/compare_exec.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import os, statistics, sys, tempfile

sys.path.insert(0, os.path.join(sys.argv[2], "lib"))
import pairs

script = os.path.join(sys.argv[1], "bin", "vemo-script")
calls = int(os.environ.get("EXEC_BENCH_CALLS", "1000"))
ballast_mb = int(os.environ.get("EXEC_BENCH_BALLAST_MB", "1024"))
loop = """
import resource, sys, time
calls = {calls}
{setup}
ballast = b"x" * ({ballast} << 20)  # touched, so the parent really holds it
if {check} != ["echo", "checked"]:
    sys.exit("wrong output: %r" % ({check},))
start = time.perf_counter()
for _ in range(calls):
    {call}
per_call = (time.perf_counter() - start) / calls
cpu_share = 0.0
if {sleep_too}:
    before = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    {sleep}
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    cpu_share = cpu / wall
print(per_call * calls, cpu_share)
"""
work = tempfile.mkdtemp(prefix="vemo_bench_exec_")


def sides(ballast, sleep_too):
    ours_src = loop.format(
        calls=calls, ballast=ballast, sleep_too=sleep_too,
        setup="from VEMO.System import execute",
        check='execute(["/bin/echo", "echo checked"], shell=False)[0].split()',
        call='execute(["/bin/true"], shell=False)',
        sleep='execute(["sleep", "2"], shell=False)')
    theirs_src = loop.format(
        calls=calls, ballast=ballast, sleep_too=sleep_too, setup="import subprocess",
        check='subprocess.run(["/bin/echo", "echo checked"], capture_output=True, check=True)'
              '.stdout.decode().split()',
        call='subprocess.run(["/bin/true"], capture_output=True, check=True)',
        sleep='subprocess.run(["sleep", "2"], capture_output=True, check=True)')
    ours_py = os.path.join(work, f"ours_{ballast}.py")
    with open(ours_py, "w") as f:
        f.write(ours_src)
    figure = lambda out: float(out.split()[0])
    return (pairs.Side("execute(['/bin/true'])", [script, "run", ours_py], figure=figure),
            pairs.Side("subprocess.run(['/bin/true'])", ["/usr/bin/python3", "-"], figure=figure,
                       stdin=theirs_src.encode()))


ours, theirs = sides(0, True)
pairs.compare(f"{calls} calls, small parent", ours, theirs, per=(calls, "call"))
print(f"  goal: 1.5x")
ours_b, theirs_b = sides(ballast_mb, False)
pairs.compare(f"{calls} calls, parent holding {ballast_mb} MiB", ours_b, theirs_b,
              per=(calls, "call"))
print(f"  goal: 3x")
for side in (ours, theirs):
    shares = [float(out.split()[1]) * 100 for out in side.outputs]
    print(f"CPU while {side.name.split('(')[0]} waits for sleep 2: median "
          f"{statistics.median(shares):.2f} % ({min(shares):.2f}-{max(shares):.2f})")
print("  goal: under 2 %")
# The floor under both: the bare spawn and wait of /bin/true from the same interpreter (no pipes,
# no output read). Neither side can be faster than this by more than its own work around the
# child, so a goal far above floor/subprocess is out of reach whatever execute() does.
floor_src = loop.format(
    calls=calls, ballast=0, sleep_too=False, setup="import os, subprocess",
    check='subprocess.run(["/bin/echo", "echo checked"], capture_output=True, check=True)'
          '.stdout.decode().split()',
    call='os.waitpid(os.posix_spawn("/bin/true", ["/bin/true"], os.environ), 0)', sleep="pass")
floor = pairs.Side("os.posix_spawn + waitpid", ["/usr/bin/python3", "-"],
                   figure=lambda out: float(out.split()[0]), stdin=floor_src.encode())
pairs.compare(f"{calls} calls, subprocess.run beside the bare spawn and wait (the floor)",
              pairs.Side("subprocess.run(['/bin/true'])", ["/usr/bin/python3", "-"],
                         figure=lambda out: float(out.split()[0]), stdin=theirs.stdin),
              floor, per=(calls, "call"))
PY
