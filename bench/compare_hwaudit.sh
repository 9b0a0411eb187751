#!/usr/bin/env bash
# The hardware audit beside the hardware listers it reads, whole process against whole process:
#  - on this machine, where the audit can run here (dmidecode without DMI fails it):
#    `vemo-probe hw audit` (runs `lshw -xml`, `lspci -vn`, `lsusb -v` and `dmidecode`, parses
#    their outputs, maps the classes, builds the objects) beside one shell running the same four
#    tools one after the other;
#  - the audit over the recorded outputs of a VM (parsing all five tables, mapping the classes,
#    building the objects) beside the four tools on this machine (a tool that fails here still
#    counts the time it took), and beside the same probe doing almost nothing (`hw chain`), so
#    that the audit's own share of the tools' time is the difference of the two probe runs.
# (The tools' time was the sum of single runs and the probe's the best of several runs, set
# against each other across runs.) Pairs, pinning and figures by bench/lib/pairs.py
# (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS); the audit's objects must parse back (those of the VM as
# the recorded result), the tools must have printed lshw's XML.
# Usage: bench/compare_hwaudit.sh [BUILD_DIR]   (default build-rel)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
data=$here/../tests/VEMO/data/hardware
exec /usr/bin/python3 - "$here" "$build/bin/vemo-probe" "$data" <<'PY'
import json, os, statistics, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs

probe, data = sys.argv[2], sys.argv[3]
config = os.path.join(data, "hwaudit.json")
with open(os.path.join(data, "vm1.expected.json")) as f:
    expected = json.load(f)


def objects(out):
    got = json.loads(out)
    if not isinstance(got, list) or not got:
        raise SystemExit(f"the audit gave no objects: {out[:300]!r}")
    return got


def recorded(out):
    if objects(out) != expected:
        raise SystemExit("the audit of the recorded outputs differs from vm1.expected.json")


def tools_ran(out):
    if b"<?xml" not in out or not out.strip():
        raise SystemExit(f"the tools printed {out[:300]!r}")


TOOLS = "lshw -xml; lspci -vn; lsusb -v; dmidecode; exit 0"
tools = pairs.Side("lshw, lspci, lsusb, dmidecode", ["sh", "-c", TOOLS], check=tools_ran)
live = [probe, "hw", "audit", "--config", config]
tried = subprocess.run(pairs.pinned(live), capture_output=True)
if tried.returncode == 0:
    pairs.compare("hardware audit on this machine",
                  pairs.Side("vemo-probe hw audit", live, check=objects), tools,
                  unit=(1e3, " ms"))
    tools = pairs.Side(tools.name, tools.argv, check=tools_ran)
else:
    print("the audit cannot run on this machine: "
          + tried.stderr.decode(errors="replace").strip().splitlines()[0])
recorded_argv = [probe, "hw", "audit", "--config", config, "--fixtures",
                 os.path.join(data, "vm1")]
pairs.compare("the audit of a VM's recorded outputs beside the tools here",
              pairs.Side("audit of recorded outputs", recorded_argv, check=recorded), tools,
              unit=(1e3, " ms"))
audit = pairs.Side("audit of recorded outputs", recorded_argv, check=recorded)
start = pairs.Side("probe start (hw chain)", [probe, "hw", "chain", "x", "strip()"],
                   check=pairs.same_output())
pairs.compare("the audit's parsing beside the probe's start", audit, start, unit=(1e3, " ms"))
parse = statistics.median(audit.times) - statistics.median(start.times)
print(f"parsing: {parse * 1e3:.2f} ms (median audit less median start) = "
      f"{parse / statistics.median(tools.times) * 100:.2f} % of the tools' time")
parse_cpu = statistics.median(audit.cpu) - statistics.median(start.cpu)
print(f"parsing by CPU time: {parse_cpu * 1e3:.2f} ms = "
      f"{parse_cpu / statistics.median(tools.cpu) * 100:.2f} % of the tools' CPU time")
PY
