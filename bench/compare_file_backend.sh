#!/usr/bin/env bash
# The file backend's reads beside the shell reading the same files (hyperfine): every client with
# all attributes beside `cat clients/*.ini`, the client ids alone beside `ls clients` (the id-only
# read opens no file), and the products of one client among N beside `crudini --get` of its file
# (flat in the number of clients). Each side is one process start, so the probe's start-up is in
# its figures. The tree is made once by Python: N client files, each with an info section, ten
# config states and ten products, and the config server's depot file.
# Usage: bench/compare_file_backend.sh [BUILD_DIR] [CLIENTS] [RUNS]   (default: build, 10000, 10)
set -euo pipefail
build=${1:-build}
clients=${2:-10000}
runs=${3:-10}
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
config="{\"baseDir\":\"$work/config\",\"hostKeyFile\":\"$work/keys\",\"fileUserName\":\"$(id -un)\",\"fileGroupName\":\"$(id -gn)\"}"
one="c$((clients / 2)).bench.local"
cd "$work"
echo "clients: $clients; $(nproc) cores"
hyperfine --warmup 1 --runs "$runs" \
  -n "host_getObjects()" "$probe backend call --module File --config '$config' host_getObjects > /dev/null" \
  -n "cat clients/*.ini" "cat config/clients/*.ini > /dev/null"
hyperfine --warmup 1 --runs "$runs" \
  -n "host_getObjects([id])" "$probe backend call --module File --config '$config' host_getObjects '[\"id\"]' > /dev/null" \
  -n "ls clients" "ls config/clients > /dev/null"
hyperfine --warmup 1 --runs "$runs" \
  -n "productOnClient_getObjects(clientId=one)" "$probe backend call --module File --config '$config' --kw '{\"clientId\":\"$one\"}' productOnClient_getObjects > /dev/null" \
  -n "crudini --get one" "crudini --get config/clients/$one.ini > /dev/null"
