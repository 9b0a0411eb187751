#!/usr/bin/python3
"""`--version` of every program beside a Python process that imports what a program written in
Python would load at start (json, msgpack, lz4.frame, sqlite3, ssl).

Usage: /usr/bin/python3 bench/compare_program_startup.py [build dir (build-rel)] [--runs N]
        [--instructions]
Each command runs under `perf stat -r <runs>` (10); every program, a C++ program that prints a
line and exits (what the loader of libstdc++ costs here) and /bin/true is set beside the Python
process, perf's mean task-clock (CPU time per start) against perf's mean task-clock, in pairs
by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS; perf is pinned and its children with
it); the share of Python's is the inverse of the ratio (the goal is at most 1/10). Every run must
have ended well and printed what the first printed.
On a busy machine the times say little (a hello world's share doubles under load); with
--instructions each command is also set beside Python under callgrind, whose count of executed
instructions (dynamic loader included) does not depend on the load.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import pairs  # noqa: E402

PY = "/usr/bin/python3"
IMPORTS = "import json, msgpack, lz4.frame, sqlite3, ssl"
PROGRAMS = ["vemo-agent", "vemo-probe", "vemo-script", "tftpsrv"]


def task_clock(out):
    """Mean task-clock per run from perf stat's report, in seconds."""
    task = re.search(rb"([0-9.,]+) msec task-clock", out)
    if not task:
        raise SystemExit(f"unexpected perf output:\n{out.decode(errors='replace')}")
    return float(task.group(1).replace(b",", b"")) / 1000


def program_output():
    """A check that the command's own output (perf's report left out) is the same every run."""
    same = pairs.same_output()
    return lambda out: same(out.split(b" Performance counter stats")[0])


CALLGRIND = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]


def instructions(out):
    """Instructions executed by one run (callgrind's Ir total), loader and exit included."""
    m = re.search(rb"Collected : (\d+)", out)
    if not m:
        raise SystemExit(f"unexpected callgrind output:\n{out.decode(errors='replace')}")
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
    ap.add_argument("build", nargs="?", default="build-rel")
    ap.add_argument("--runs", type=int, default=10)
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
        py_name, py_cmd = rows[0]
        for name, cmd in rows[1:]:
            perf = ["perf", "stat", "-r", str(args.runs)]
            pairs.compare(f"start-up CPU time (perf stat -r {args.runs}): {name}",
                          pairs.Side(name, perf + cmd, check=program_output(),
                                     figure=task_clock, merge_stderr=True),
                          pairs.Side(py_name, perf + py_cmd, check=program_output(),
                                     figure=task_clock, merge_stderr=True),
                          unit=(1e3, " ms"), kind="perf's task-clock")
        if args.instructions:
            for name, cmd in rows[1:]:
                pairs.compare(f"start-up instructions: {name}",
                              pairs.Side(name, CALLGRIND + cmd, figure=instructions,
                                         merge_stderr=True),
                              pairs.Side(py_name, CALLGRIND + py_cmd, figure=instructions,
                                         merge_stderr=True),
                              unit=(1e-6, " M"), kind="callgrind's instruction count")

if __name__ == "__main__":
    sys.exit(main())
