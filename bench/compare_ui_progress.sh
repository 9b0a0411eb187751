#!/usr/bin/env bash
# What drawing a progress box costs a long copy: the probe feeds a progress subject of a 10 GB
# end (UI_BENCH_TOTAL bytes) through UI_BENCH_STEPS (40000) states, once with a SnackProgressBox
# attached, drawing in an 80x24 tmux pane, and once the same loop without an observer. Each
# side runs UI_BENCH_PAIRS (5) times, alternately; prints the median loop time of each side and
# the share drawing adds (goal: under 5 %), by the clock and by the probe's CPU time (the
# steadier figure on a busy machine).
# Usage: bench/compare_ui_progress.sh [BUILD_DIR]   (default build-rel, the RelWithDebInfo tree)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
exec /usr/bin/python3 - "$build" <<'PY'
import os, statistics, subprocess, sys, tempfile, time

probe = os.path.join(sys.argv[1], "bin", "vemo-probe")
total = os.environ.get("UI_BENCH_TOTAL", str(10 * 1024 ** 3))
steps = os.environ.get("UI_BENCH_STEPS", "40000")
pairs = int(os.environ.get("UI_BENCH_PAIRS", "5"))
work = tempfile.mkdtemp(prefix="ui-bench-")
socket = f"ui-bench-{os.getpid()}"
env = dict(os.environ, TMUX_TMPDIR=work)


def tmux(*args):
    return subprocess.run(["tmux", "-L", socket, "-f", "/dev/null", *args], env=env,
                          capture_output=True, text=True)


def run(extra):
    out = os.path.join(work, "out")
    if os.path.exists(out):
        os.remove(out)
    tmux("new-session", "-d", "-x", "80", "-y", "24", "--", probe, "ui", "progress", total, steps,
         "--time", "--out", out, *extra)
    # the pane's program has ended when its session is gone
    deadline = time.monotonic() + 300
    while tmux("has-session").returncode == 0:
        if time.monotonic() > deadline:
            sys.exit("the probe did not end")
        time.sleep(0.05)
    shown, seconds, cpu = open(out).read().split()
    return shown, float(seconds), float(cpu)


drawn, bare = [], []
for _ in range(pairs):
    shown, *times = run([])
    assert shown == "100", shown  # the screen shows the full bar
    drawn.append(times)
    bare.append(run(["--no-box"])[1:])
tmux("kill-server")
print(f"{steps} notifications of a {int(total) // 1024 ** 3} GB copy, medians of {pairs}:")
for i, what in enumerate(("clock", "CPU")):
    dd, bb = [t[i] for t in drawn], [t[i] for t in bare]
    d, b = statistics.median(dd), statistics.median(bb)
    print(f" {what}:")
    print(f"  with a SnackProgressBox in tmux: {d * 1000:.1f} ms ({min(dd) * 1000:.1f}-{max(dd) * 1000:.1f})")
    print(f"  without an observer:             {b * 1000:.1f} ms ({min(bb) * 1000:.1f}-{max(bb) * 1000:.1f})")
    print(f"  drawing adds {d - b:.4f} s, {(d - b) / b * 100 if b else float('inf'):.0f} % of the bare loop")
PY
