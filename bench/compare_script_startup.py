#!/usr/bin/python3
"""The start of an empty script through `vemo-script run` and of `vemo-agent --version` beside
`python3 -c pass`, counted in executed instructions (callgrind's Ir total, dynamic loader and exit
included): a count that does not depend on the load of a shared machine, unlike times.

Each of ours is set beside `python3 -c pass`, count against count, in pairs by bench/lib/pairs.py
(VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS); the ratio is Python's count over ours, so the goals are the
script at least 1/1.2 (0.83x) and the agent's --version at least 10x. Every run must have ended
well and printed what the first printed.
Usage: /usr/bin/python3 bench/compare_script_startup.py [BUILD_DIR (build-rel)]
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import pairs  # noqa: E402

CALLGRIND = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]


def instructions(out):
    m = re.search(rb"Collected : (\d+)", out)
    if not m:
        raise SystemExit(f"unexpected callgrind output:\n{out.decode(errors='replace')}")
    return int(m.group(1))


def own_output():
    """The command's own output (valgrind's lines, each starting ==PID==, left out) the same
    every run."""
    same = pairs.same_output()
    return lambda out: same(b"".join(line for line in out.splitlines(True)
                                     if not line.startswith(b"==")))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-rel"
    bin_dir = os.path.join(os.path.abspath(build), "bin")
    with tempfile.TemporaryDirectory(prefix="vemo_bench_script_start_") as tmp:
        empty = os.path.join(tmp, "empty.py")
        open(empty, "w").close()
        for name, cmd in (("vemo-script run empty.py",
                           [os.path.join(bin_dir, "vemo-script"), "run", empty]),
                          ("vemo-agent --version", [os.path.join(bin_dir, "vemo-agent"),
                                                    "--version"])):
            pairs.compare(f"start-up instructions: {name}",
                          pairs.Side(name, CALLGRIND + cmd, check=own_output(),
                                     figure=instructions, merge_stderr=True),
                          pairs.Side("python3 -c pass", CALLGRIND + ["/usr/bin/python3", "-c",
                                                                     "pass"],
                                     check=own_output(), figure=instructions,
                                     merge_stderr=True),
                          unit=(1e-6, " M"), kind="callgrind's instruction count")


if __name__ == "__main__":
    main()
