#!/usr/bin/env bash
# The replicator's rate beside the raw rates of the two ends: a file tree of N clients with ten
# config states each (N hosts, 10 N states) replicated into SQLite (and into MySQL when a server
# is given), in objects per second, beside the same objects read raw from the file backend plus
# inserted raw into the target (`backend call ..._getObjects`, `backend script ..._insertObject`),
# whose times add up to the floor the replicator is measured against (goal: within 1.5x).
# The sides run as alternating pairs (bench/lib/pairs.py); the replicator is one probe process,
# the floor four, start-ups included. The work directory is on /dev/shm unless
# VEMO_BENCH_DIR says otherwise, so that the SQLite commits measure the code, not the disk.
# Usage: bench/compare_replicate.sh [BUILD_DIR] [CLIENTS] [MYSQL_CONFIG_JSON]
#   (default: build-rel, 10000; the MySQL figures only with a config, e.g. from
#   tests/peers/mariadb.sh start)
set -euo pipefail
build=${1:-build-rel}
clients=${2:-10000}
mysql=${3:-}
probe=$(realpath "$build/bin/vemo-probe")
work=$(mktemp -d "${VEMO_BENCH_DIR:-/dev/shm}/vemo_bench_replicate.XXXXXX")
trap 'rm -rf "$work"' EXIT
export VEMO_HOST_ID=srv.bench.local
/usr/bin/python3 - "$probe" "$work" "$clients" "$mysql" "$0" <<'PY'
import json, os, subprocess, sys, time
probe, work, n, mysql = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
base = work + "/config"
for d in ("clients", "depots", "products", "audit", "templates"):
    os.makedirs(f"{base}/{d}", exist_ok=True)
for f in ("clientgroups.ini", "productgroups.ini", "templates/pcproto.ini"):
    open(f"{base}/{f}", "w").close()
with open(f"{base}/config.ini", "w") as f:
    for k in range(10):
        f.write(f"[cfg.{k}]\ntype = UnicodeConfig\ndefaultvalues = [\"d\"]\n"
                f"possiblevalues = [\"d\", \"v{k}\"]\neditable = true\nmultivalue = false\n\n")
with open(f"{base}/depots/srv.bench.local.ini", "w") as f:
    f.write("[depotserver]\ndescription = server\nismasterdepot = true\n\n"
            "[depotshare]\nlocalurl = file:///d\nremoteurl = smb://s/d\n\n")
keys = ["srv.bench.local:" + "0" * 32]
for i in range(n):
    cid = f"c{i}.bench.local"
    keys.append(f"{cid}:{i:032x}")
    lines = ["[info]", "created = 2024-01-01 00:00:00", f"description = client {i}",
             f"hardwareaddress = 00:11:22:{i >> 16 & 255:02x}:{i >> 8 & 255:02x}:{i & 255:02x}",
             "lastseen = 2024-01-02 00:00:00", "", "[generalconfig]"]
    lines += [f"cfg.{k} = [\"v{k}\"]" for k in range(10)]
    with open(f"{base}/clients/{cid}.ini", "w") as f:
        f.write("\n".join(lines) + "\n")
with open(work + "/keys", "w") as f:
    f.write("\n".join(keys) + "\n")
def id_of(flag):
    return subprocess.run(["id", flag], capture_output=True, text=True, check=True).stdout.strip()
file_cfg = json.dumps({"baseDir": base, "hostKeyFile": work + "/keys", "fileUserName": id_of("-un"),
                       "fileGroupName": id_of("-gn"), "auditHardwareConfigFile": "/dev/null"})

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(sys.argv[5])), "lib"))
import pairs

def probe_out(args, stdin=None):
    return subprocess.run([probe, "backend", *args], input=stdin, capture_output=True,
                          check=True).stdout

# What the replicator reads, class by class, read once here for the raw insert's script.
objects = []
for prefix in ("host", "config", "configState"):
    out = probe_out(["call", "--module", "File", "--config", file_cfg, f"{prefix}_getObjects"])
    objects += [(prefix, o) for o in json.loads(out)]
count = len(objects)
with open(work + "/insert.jsonl", "w") as f:
    for p, o in objects:
        f.write(json.dumps({"method": f"{p}_insertObject", "params": [o]}) + "\n")

targets = [("SQLite", lambda tag: json.dumps({"database": f"{work}/{tag}.sqlite",
                                              "auditHardwareConfigFile": "/dev/null"}))]
if mysql:
    targets.append(("MySQL", lambda tag: mysql))
print(f"{n} hosts, {count} objects (hosts, configs, config states)")

def replicated(out):
    if out.decode().splitlines()[-1] != '{"failures":{}}':
        raise ValueError(out[-300:])

def inserted(out):
    if b'"error"' in out:
        raise ValueError(out[:300])

for module, cfg in targets:
    # The floor: the raw reads of the file backend, then the raw inserts into a fresh target
    # (integrity checks off there, as the replicator has them).
    raw = json.dumps({**json.loads(cfg("raw")), "additionalReferentialIntegrityChecks": False})
    floor = " && ".join(
        [f"'{probe}' backend call --module File --config '{file_cfg}' {p}_getObjects >/dev/null"
         for p in ("host", "config", "configState")] +
        [f"'{probe}' backend call --module {module} --config '{raw}' backend_deleteBase >/dev/null",
         f"'{probe}' backend call --module {module} --config '{raw}' backend_createBase >/dev/null",
         f"'{probe}' backend script --module {module} --config '{raw}' < '{work}/insert.jsonl'"])
    ratio = pairs.compare(
        f"File -> {module}, {count} objects",
        pairs.Side("replicator", [probe, "backend", "replicate", "--from", "File", file_cfg,
                                  "--to", module, cfg("rep"), "--no-audit", "--no-licenses"],
                   check=replicated),
        pairs.Side("raw read + insert", ["bash", "-c", floor], check=inserted),
        per=(count, "object"))
    print(f"File -> {module}: the replicator takes {1 / ratio:.2f}x the raw read and insert "
          f"(goal: at most 1.5x)")
PY
