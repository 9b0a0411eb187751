#!/usr/bin/env bash
# The hardware audit beside the hardware listers it reads, whole process against whole process:
#  - on this machine: `vemo-probe hw audit` (runs `lshw -xml`, `lspci -vn`, `lsusb -v` and
#    `dmidecode`, parses their outputs, maps the classes, builds the objects) beside one shell
#    running the same four tools one after the other with their outputs read back (a tool that
#    fails here, such as dmidecode without DMI, counts the time it took on both sides);
#  - the audit's own share: the audit over the recorded outputs of a VM beside the same probe
#    doing almost nothing (`hw chain`), so both sides pay the probe's start and the difference
#    is the parsing.
# (The tools' time was the sum of single runs and the share the best of several runs, set
# against each other across runs.) Pairs, pinning and figures by bench/lib/pairs.py
# (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS); the audit's objects must parse back (those of the VM as
# the recorded result), the tools must have printed what they print.
# Usage: bench/compare_hwaudit.sh [BUILD_DIR]   (default build-rel)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
data=$here/../tests/VEMO/data/hardware
exec /usr/bin/python3 - "$here" "$build/bin/vemo-probe" "$data" <<'PY'
import json, os, statistics, sys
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
pairs.compare("hardware audit on this machine",
              pairs.Side("vemo-probe hw audit", [probe, "hw", "audit", "--config", config],
                         check=objects),
              pairs.Side("lshw, lspci, lsusb, dmidecode", ["sh", "-c", TOOLS], check=tools_ran),
              unit=(1e3, " ms"))
audit = pairs.Side("audit of recorded outputs", [probe, "hw", "audit", "--config", config,
                                                 "--fixtures", os.path.join(data, "vm1")],
                   check=recorded)
start = pairs.Side("probe start (hw chain)", [probe, "hw", "chain", "x", "strip()"],
                   check=pairs.same_output())
pairs.compare("the audit's parsing of a VM's recorded outputs", audit, start, unit=(1e3, " ms"))
parse = statistics.median(audit.cpu) - statistics.median(start.cpu)
print(f"parsing: {parse * 1e3:.2f} ms CPU (median audit less median start)")
PY
