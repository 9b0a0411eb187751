#!/usr/bin/env bash
# The hardware audit beside the hardware listers it reads. The tools' time is the sum of one run
# each of `lshw -xml`, `lspci -vn`, `lsusb -v` and `dmidecode` on this machine (a tool that fails
# here, such as dmidecode without DMI, still counts the time it took); the audit's own share is
# the probe's audit over the recorded outputs of a VM (parsing all five tables, mapping the
# classes, building the objects), less the probe's start (`hw chain`), best of several runs.
# Usage: bench/compare_hwaudit.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
src=$(cd "$(dirname "$0")/.." && pwd)
data=$src/tests/VEMO/data/hardware
/usr/bin/python3 - "$build/bin/vemo-probe" "$data" <<'PY'
import subprocess, sys, time
probe, data = sys.argv[1], sys.argv[2]

def best(cmd, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
    return min(times)

tools = {name: best(cmd, 3) for name, cmd in (
    ("lshw -xml", ["lshw", "-xml"]), ("lspci -vn", ["lspci", "-vn"]),
    ("lsusb -v", ["lsusb", "-v"]), ("dmidecode", ["dmidecode"]))}
for name, t in tools.items():
    print(f"{name:12s} {t * 1000:9.2f} ms")
total = sum(tools.values())
start = best([probe, "hw", "chain", "x", "strip()"], 20)
audit = best([probe, "hw", "audit", "--config", data + "/hwaudit.json", "--fixtures",
              data + "/vm1"], 20)
parse = max(audit - start, 0.0)
print(f"{'tools':12s} {total * 1000:9.2f} ms")
print(f"probe start  {start * 1000:9.2f} ms")
print(f"audit        {audit * 1000:9.2f} ms (recorded outputs, probe start included)")
print(f"parsing      {parse * 1000:9.2f} ms = {parse / total * 100:.2f} % of the tools' time")
PY
