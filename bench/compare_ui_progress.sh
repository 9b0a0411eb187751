#!/usr/bin/env bash
# What drawing a progress box costs a long copy: the probe feeds a progress subject of a 10 GB
# end (UI_BENCH_TOTAL bytes) through UI_BENCH_STEPS (40000) states, once with a SnackProgressBox
# attached, drawing in an 80x24 tmux pane, and once the same loop without an observer, in the
# same kind of pane. The probe times its own loop (in-process figure against in-process figure;
# the pane's start is nobody's cost). Pairs, pinning and figures by bench/lib/pairs.py
# (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS: tmux and the probe run there); the box must have drawn the
# full bar every run. Prints the loop's clock time as the pairs' figure, then the probe's CPU
# time, and the share drawing adds (goal: under 5 %).
# Usage: bench/compare_ui_progress.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import os, shutil, statistics, sys, tempfile
sys.path.insert(0, os.path.join(sys.argv[2], "lib"))
import pairs

probe = os.path.join(sys.argv[1], "bin", "vemo-probe")
total = os.environ.get("UI_BENCH_TOTAL", str(10 * 1024 ** 3))
steps = os.environ.get("UI_BENCH_STEPS", "40000")
work = tempfile.mkdtemp(prefix="ui-bench-")
# Runs the probe in a fresh 80x24 tmux pane, waits for it to end (its session is gone) and
# prints what it wrote to its result file: what it showed, loop seconds, loop CPU seconds.
PANE = """
import os, subprocess, sys, time
work, out = sys.argv[1], sys.argv[1] + "/out"
if os.path.exists(out):
    os.remove(out)
env = dict(os.environ, TMUX_TMPDIR=work)
tmux = ["tmux", "-L", "ui-bench-%d" % os.getpid(), "-f", "/dev/null"]
subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "24", "--"] + sys.argv[2:]
               + ["--time", "--out", out], env=env, check=True)
deadline = time.monotonic() + 300
while subprocess.run(tmux + ["has-session"], env=env, capture_output=True).returncode == 0:
    if time.monotonic() > deadline:
        sys.exit("the probe did not end")
    time.sleep(0.02)
print(open(out).read())
"""


def side(name, extra, shown):
    def check(out):
        if out.split()[0].decode() != shown:
            raise SystemExit(f"{name}: the screen showed {out!r}, {shown} expected")
    return pairs.Side(name, ["/usr/bin/python3", "-c", PANE, work, probe, "ui", "progress",
                             total, steps] + extra,
                      check=check, figure=lambda out: float(out.split()[1]))


try:
    drawn = side("with a SnackProgressBox", [], "100")  # the full bar on the screen
    bare = side("without an observer", ["--no-box"], "-")
    pairs.compare(f"{steps} notifications of a {int(total) // 1024 ** 3} GB copy (loop clock)",
                  drawn, bare, unit=(1e3, " ms"), kind="the probe's own loop time")
    cpu = {s.name: [float(o.split()[2]) for o in s.outputs] for s in (drawn, bare)}
    for name, values in cpu.items():
        print(f"  {name:<28} loop CPU {statistics.median(values) * 1e3:9.1f} ms "
              f"({min(values) * 1e3:.1f}-{max(values) * 1e3:.1f})")
    for what, d, b in (("clock", statistics.median(drawn.times), statistics.median(bare.times)),
                       ("CPU", statistics.median(cpu[drawn.name]),
                        statistics.median(cpu[bare.name]))):
        print(f"  drawing adds {d - b:.4f} s by the {what}, "
              f"{(d - b) / b * 100 if b else float('inf'):.0f} % of the bare loop")
finally:
    shutil.rmtree(work)
PY
