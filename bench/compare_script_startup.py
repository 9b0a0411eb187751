#!/usr/bin/python3
"""The start of an empty script through `vemo-script run` and of `vemo-agent --version` beside
`python3 -c pass`, counted in executed instructions (callgrind's Ir total, dynamic loader and exit
included): a count that does not depend on the load of a shared machine, unlike times.

Runs in pairs (the sides one after the other, which goes first alternating), pinned to one core;
prints each side's median [min-max] and the ratio to python3 -c pass per pair. Goals: the script
at most 1.2x, the agent's --version at most 0.1x.
Usage: /usr/bin/python3 bench/compare_script_startup.py [BUILD_DIR] [--pairs N] [--cpu N]
"""
import argparse
import os
import re
import statistics
import subprocess
import tempfile


def instructions(cmd, cpu, tmp):
    out = os.path.join(tmp, "callgrind.out")
    res = subprocess.run(["taskset", "-c", str(cpu), "valgrind", "--tool=callgrind",
                          f"--callgrind-out-file={out}", *cmd], capture_output=True, text=True)
    if res.returncode != 0:
        raise SystemExit(f"{cmd} failed:\n{res.stderr}")
    m = re.search(r"Collected : (\d+)", res.stderr)
    if not m:
        raise SystemExit(f"unexpected callgrind output for {cmd}:\n{res.stderr}")
    os.remove(out)
    return int(m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build-rel")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--cpu", type=int, default=sorted(os.sched_getaffinity(0))[-1])
    args = ap.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    with tempfile.TemporaryDirectory(prefix="vemo_bench_script_start_") as tmp:
        empty = os.path.join(tmp, "empty.py")
        open(empty, "w").close()
        sides = {"python3 -c pass": ["/usr/bin/python3", "-c", "pass"],
                 "vemo-script run empty.py": [os.path.join(bin_dir, "vemo-script"), "run", empty],
                 "vemo-agent --version": [os.path.join(bin_dir, "vemo-agent"), "--version"]}
        samples = {name: [] for name in sides}
        for i in range(args.pairs):
            for name in (list(sides) if i % 2 == 0 else list(reversed(sides))):
                samples[name].append(instructions(sides[name], args.cpu, tmp))
    print(f"{args.pairs} pairs on core {args.cpu}, instructions median [min-max]")
    for name, s in samples.items():
        print(f"  {name:<26} {statistics.median(s) / 1e6:8.1f} M [{min(s) / 1e6:.1f}-"
              f"{max(s) / 1e6:.1f}]")
    base = samples["python3 -c pass"]
    for name in list(sides)[1:]:
        r = [a / b for a, b in zip(samples[name], base)]
        print(f"  {name} / python3 -c pass: {statistics.median(r):.3f}x "
              f"[{min(r):.3f}-{max(r):.3f}]")


if __name__ == "__main__":
    main()
