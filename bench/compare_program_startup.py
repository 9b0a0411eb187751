#!/usr/bin/python3
"""`--version` of every program beside a Python process that imports what a program written in
Python would load at start (json, msgpack, lz4.frame, sqlite3, ssl), in one run on one core.

Usage: /usr/bin/python3 bench/compare_program_startup.py [build dir] [--cpu N] [--runs N]
Each command runs under `perf stat -r <runs>` pinned with taskset; the table gives CPU time
(task-clock) and wall time per start, and each program's share of Python's (the goal is at most
1/10). A C++ program that prints a line and exits shows what the loader of libstdc++ costs here.
The load average is printed beside the figures: the machine may be shared.
On a busy machine the times say little (a hello world's share doubles under load); with
--instructions each command also runs once under callgrind, whose count of executed
instructions (dynamic loader included) does not depend on the load.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

PY = "/usr/bin/python3"
IMPORTS = "import json, msgpack, lz4.frame, sqlite3, ssl"
PROGRAMS = ["vemo-agent", "vemo-probe", "vemo-script", "tftpsrv"]


def perf_stat(cmd, cpu, runs):
    """Mean task-clock and wall time per run, in ms."""
    # perf itself is pinned (its children inherit the core), so the figures are the command's
    # own, without a taskset started in between.
    res = subprocess.run(["taskset", "-c", str(cpu), "perf", "stat", "-r", str(runs), *cmd],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    task = re.search(r"([0-9.,]+) msec task-clock", res.stderr)
    wall = re.search(r"([0-9.,]+) \+- [0-9.,]+ seconds time elapsed", res.stderr)
    if not task or not wall:
        raise SystemExit(f"unexpected perf output for {cmd}:\n{res.stderr}")
    return float(task.group(1).replace(",", "")), float(wall.group(1).replace(",", "")) * 1000


def instructions(cmd, tmp):
    """Instructions executed by one run (callgrind's Ir total), loader and exit included."""
    out = os.path.join(tmp, "callgrind.out")
    res = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *cmd],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    m = re.search(r"Collected : (\d+)", res.stderr)
    if not m:
        raise SystemExit(f"unexpected callgrind output for {cmd}:\n{res.stderr}")
    return int(m.group(1))


def hello_world(tmp):
    src = os.path.join(tmp, "hello.cpp")
    exe = os.path.join(tmp, "hello")
    with open(src, "w") as f:
        f.write('#include <iostream>\nint main() { std::cout << "0.1.0\\n"; }\n')
    subprocess.run(["g++", "-O2", src, "-o", exe], check=True)
    return exe


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?",
                    default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    ap.add_argument("--runs", type=int, default=50)
    ap.add_argument("--instructions", action="store_true",
                    help="also count executed instructions under callgrind (load-independent)")
    args = ap.parse_args()
    bindir = os.path.abspath(os.path.join(args.build, "bin"))
    with tempfile.TemporaryDirectory() as tmp:
        rows = [("python " + IMPORTS[7:], [PY, "-c", IMPORTS])]
        rows += [(p + " --version", [os.path.join(bindir, p), "--version"]) for p in PROGRAMS
                 if os.path.exists(os.path.join(bindir, p))]
        rows.append(("C++ hello world", [hello_world(tmp)]))
        rows.append(("/bin/true", ["/bin/true"]))
        print(f"load average before: {os.getloadavg()[0]:.2f}; cpu {args.cpu}, "
              f"{args.runs} runs each")
        results = [(name, *perf_stat(cmd, args.cpu, args.runs)) for name, cmd in rows]
        py_task, py_wall = results[0][1], results[0][2]
        print(f"{'command':58} {'CPU ms':>8} {'share':>6} {'wall ms':>8} {'share':>6}")
        for name, task, wall in results:
            print(f"{name:58} {task:8.2f} {task / py_task:6.3f} {wall:8.2f} {wall / py_wall:6.3f}")
        print(f"load average after: {os.getloadavg()[0]:.2f}")
        if args.instructions:
            counts = [(name, instructions(cmd, tmp)) for name, cmd in rows]
            py_count = counts[0][1]
            print(f"{'command':58} {'instructions':>14} {'share':>6}")
            for name, count in counts:
                print(f"{name:58} {count:14,d} {count / py_count:6.3f}")


if __name__ == "__main__":
    sys.exit(main())
