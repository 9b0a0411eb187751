"""Checks in the build graph that ./run.sh's target (vemo_run) builds what it runs and nothing of
the tests: the agent with its Python module and data, the script runner with its own, the TFTP
server and the probe, and no test program, fuzz replay or benchmark, nor any object or source of
theirs.

    check_run_set.py <ninja> <build dir> <source dir>

The same rule run over the whole build (`all`) must find test programs, so a rule that stopped
matching them cannot pass unnoticed. Prints "ok"; a failure ends non-zero with its reason.
"""
import os
import re
import subprocess
import sys

ninja, build, source = sys.argv[1:4]
source = os.path.realpath(source)
build = os.path.realpath(build)


def inputs(target):
    """Every node the target needs built or read, explicit, implicit and order-only, from the
    graph itself (`ninja -t query`, one call per level of the walk)."""
    seen = {target}
    level = [target]
    while level:
        out = subprocess.run([ninja, "-C", build, "-t", "query", *level], check=True,
                             capture_output=True, text=True).stdout
        level = []
        section = None
        for line in out.splitlines():
            if not line.startswith(" "):
                section = None
            elif line.startswith("  ") and not line.startswith("    "):
                section = line.strip().split(":")[0]
            elif section == "input":
                node = line.strip().lstrip("|").strip()
                if node and node not in seen:
                    seen.add(node)
                    level.append(node)
    seen.discard(target)
    return seen


TEST_OUTPUT = re.compile(r"^(bin/[^/]*_tests|bin/fuzz_replay|bench/.*)$")


def of_tests(path):
    """Why the path belongs to the tests (or benchmarks), or None."""
    if TEST_OUTPUT.match(path):
        return "test program"
    absolute = os.path.realpath(path if os.path.isabs(path) else os.path.join(build, path))
    for root, kind in ((source, "source"), (build, "build output")):
        rel = os.path.relpath(absolute, root)
        if rel.startswith(".."):
            continue
        parts = rel.split(os.sep)
        if parts[0] == "bench":
            return "benchmark " + kind
        # The probe lives among the tests but is a program of its own that run.sh builds.
        if parts[0] == "tests" and parts[1:2] != ["probe"]:
            return "test " + kind
    return None


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


run_set = inputs("vemo_run")
wrong = sorted(f"{p} ({of_tests(p)})" for p in run_set if of_tests(p))
if wrong:
    fail("vemo_run builds parts of the tests:\n  " + "\n  ".join(wrong[:20]))
for wanted in ("bin/vemo-agent", "bin/vemo_python.so", "bin/vemo-script",
               "bin/vemoscript_python.so", "bin/vemo-probe", "bin/tftpsrv"):
    if wanted not in run_set:
        fail(f"vemo_run does not build {wanted}")
for stamp in ("vemoagent_data.stamp", "vemoscript_data.stamp"):
    if not any(p.endswith("/" + stamp) for p in run_set):
        fail(f"vemo_run does not copy the data of {stamp}")

everything = inputs("all")
found = {of_tests(p) for p in everything} - {None}
for kind in ("test program", "test source", "test build output"):
    if kind not in found:
        fail(f"the rule finds no {kind} in the whole build: it no longer sees the tests")
for program in ("bin/vemocommon_tests", "bin/vemoagent_tests", "bin/fuzz_replay"):
    if program not in everything:
        fail(f"the whole build has no {program}")
print("ok")
