#!/usr/bin/env bash
# The file backend's reads beside the shell reading the same files: every client with all
# attributes beside `cat clients/*.ini`, the client ids alone beside `ls clients` (the id-only
# read opens no file), and the products of one client among N beside `crudini --get` of its file
# (flat in the number of clients). Each side is one process start, so the probe's start-up is in
# its figures. The tree is made once by Python: N client files, each with an info section, ten
# config states and ten products, and the config server's depot file.
# Pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS). Every
# run's output is checked: the full read gives every client with its description, the id-only
# read every id with nothing else set, the one client its ten products; cat gives every byte of
# the files, ls every name, crudini the client's sections.
# Usage: bench/compare_file_backend.sh [BUILD_DIR] [CLIENTS]   (default: build-rel, 10000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-rel}
clients=${2:-10000}
probe=$(realpath "$build/bin/vemo-probe")
work=${VEMO_BENCH_DIR:-${TMPDIR:-/tmp}/vemo_bench_file_backend_$clients}
export VEMO_HOST_ID=srv.bench.local
if [ ! -e "$work/config/clients/c$((clients - 1)).bench.local.ini" ]; then
  rm -rf "$work" && mkdir -p "$work/config"
  /usr/bin/python3 - "$work" "$clients" <<'PY'
import os, sys
work, n = sys.argv[1], int(sys.argv[2])
base = work + "/config"
for d in ("clients", "depots", "products", "audit", "templates"):
    os.makedirs(f"{base}/{d}", exist_ok=True)
for f in ("config.ini", "clientgroups.ini", "productgroups.ini", "templates/pcproto.ini"):
    open(f"{base}/{f}", "w").close()
with open(f"{base}/depots/srv.bench.local.ini", "w") as f:
    f.write("[depotserver]\ndescription = server\nismasterdepot = true\n\n"
            "[depotshare]\nlocalurl = file:///d\nremoteurl = smb://s/d\n\n")
keys = []
for i in range(n):
    cid = f"c{i}.bench.local"
    keys.append(f"{cid}:{i:032x}")
    lines = ["[info]", "created = 2024-01-01 00:00:00", f"description = client {i}",
             "hardwareaddress = 00:11:22:33:44:55", "lastseen = 2024-01-02 00:00:00", "",
             "[generalconfig]"]
    lines += [f"cfg.{k} = [\"v{k}\"]" for k in range(10)]
    lines += ["", "[localboot_product_states]"]
    lines += [f"prod{k} = installed:none" for k in range(10)]
    lines.append("")
    for k in range(10):
        lines += [f"[prod{k}-state]", "productversion = 1.0", "packageversion = 1",
                  "producttype = LocalbootProduct", ""]
    with open(f"{base}/clients/{cid}.ini", "w") as f:
        f.write("\n".join(lines) + "\n")
with open(work + "/keys", "w") as f:
    f.write("\n".join(keys) + "\n")
PY
fi
cd "$work"
echo "clients: $clients; $(nproc) cores"
exec /usr/bin/python3 - "$here" "$probe" "$work" "$clients" <<'PY'
import glob, grp, json, os, pwd, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs

probe, work, n = sys.argv[2], sys.argv[3], int(sys.argv[4])
config = json.dumps({"baseDir": work + "/config", "hostKeyFile": work + "/keys",
                     "fileUserName": pwd.getpwuid(os.getuid()).pw_name,
                     "fileGroupName": grp.getgrgid(os.getgid()).gr_name})
clients = {f"c{i}.bench.local" for i in range(n)}
one = f"c{n // 2}.bench.local"
files = sorted(glob.glob(work + "/config/clients/*.ini"))
file_bytes = sum(os.path.getsize(f) for f in files)


def call(*args):
    return [probe, "backend", "call", "--module", "File", "--config", config] + list(args)


def hosts_read(out, id_only):
    hosts = json.loads(out)
    if hosts[0]["type"] != "VemoConfigserver" or {h["id"] for h in hosts[1:]} != clients:
        raise SystemExit("host_getObjects: not the config server then every client")
    for h in hosts[1:]:
        if id_only and any(v is not None for k, v in h.items() if k not in ("id", "type")):
            raise SystemExit(f"id-only read: more than the id of {h['id']}")
        if not id_only and h["description"] != "client " + h["id"][1:].split(".")[0]:
            raise SystemExit(f"full read: wrong description of {h['id']}")


def cat_output(out):
    if len(out) != file_bytes:
        raise SystemExit(f"cat: {len(out)} bytes, not {file_bytes}")


def ls_output(out):
    if {name[:-4] for name in out.decode().split()} != clients:
        raise SystemExit("ls: not every client file")


def one_client(out):
    states = json.loads(out)
    if sorted(s["productId"] for s in states) != [f"prod{k}" for k in range(10)] or \
            any(s["clientId"] != one or s["installationStatus"] != "installed" for s in states):
        raise SystemExit("productOnClient_getObjects: not the ten products of the client")


def crudini_output(out):
    if out.decode().split() != ["info", "generalconfig", "localboot_product_states"] + \
            [f"prod{k}-state" for k in range(10)]:
        raise SystemExit(f"crudini: {out[:200]!r}")


env = dict(os.environ, VEMO_HOST_ID="srv.bench.local")
pairs.compare("host_getObjects() beside cat clients/*.ini",
              pairs.Side("host_getObjects()", call("host_getObjects"), env=env, cwd=work,
                         check=lambda out: hosts_read(out, False)),
              pairs.Side("cat clients/*.ini", ["cat"] + files, cwd=work, check=cat_output))
pairs.compare("host_getObjects([id]) beside ls clients",
              pairs.Side("host_getObjects([id])", call("host_getObjects", '["id"]'), env=env,
                         cwd=work, check=lambda out: hosts_read(out, True)),
              pairs.Side("ls clients", ["ls", "config/clients"], cwd=work, check=ls_output))
pairs.compare("productOnClient_getObjects(clientId=one) beside crudini --get one",
              pairs.Side("productOnClient_getObjects", call("--kw", json.dumps({"clientId": one}),
                                                            "productOnClient_getObjects"),
                         env=env, cwd=work, check=one_client),
              pairs.Side("crudini --get one", ["crudini", "--get",
                                               f"config/clients/{one}.ini"], cwd=work,
                         check=crudini_output))
PY
