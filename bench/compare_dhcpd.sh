#!/usr/bin/env bash
# A dhcpd.conf of DHCPD_BENCH_HOSTS (10,000) hosts beside ISC dhcpd's own syntax check of the same
# file (`dhcpd -t`), whole process against whole process: parsing only (the probe's `dhcp parse`)
# against `dhcpd -t`, like with like, then parsing and writing back (`dhcp rewrite`) against the
# same `dhcpd -t`, the edit the model exists for. Pairs, pinning and figures by
# bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS). Checked every run: the parse counts
# every host, the written file holds the input's lines (indented by the writer's own rule) and
# dhcpd -t accepts the input; the last written file is checked by dhcpd -t once. Then one host
# added through the DHCP backend against dhcpd -t, and the in-memory figures of bench_dhcpd.
# Usage: bench/compare_dhcpd.sh [BUILD_DIR]   (default build-rel)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
for need in bin/vemo-probe bench/bench_dhcpd bench/dhcpd_add_host; do
  [[ -x $build/$need ]] || { echo "$build/$need is missing: build the benchmarks (a RelWithDebInfo tree)" >&2; exit 2; }
done
bench=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_dhcpd.XXXXXX")
trap 'rm -rf "$dir"' EXIT
hosts=${DHCPD_BENCH_HOSTS:-10000}
/usr/bin/python3 - "$dir/big.conf" "$hosts" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("use-host-decl-names on;\nsubnet 10.1.0.0 netmask 255.255.0.0 {\n"
            "  option routers 10.1.0.1;\n  group {\n    next-server 10.1.0.2;\n"
            "    filename \"pxelinux.0\";\n")
    for i in range(int(sys.argv[2])):
        f.write(f"    host h{i} {{\n      hardware ethernet 02:00:00:{i >> 16 & 255:02x}:"
                f"{i >> 8 & 255:02x}:{i & 255:02x};\n"
                f"      fixed-address 10.1.{(i + 10) >> 8 & 255}.{(i + 10) & 255}; # pc\n    }}\n")
    f.write("  }\n}\n")
PY
/usr/bin/python3 - "$bench" "$build/bin/vemo-probe" "$dir" "$hosts" <<'PY'
import os, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs
probe, d, hosts = sys.argv[2], sys.argv[3], int(sys.argv[4])
conf = d + "/big.conf"
def lines(path):
    with open(path, "rb") as f:
        return [line.strip() for line in f]


original = lines(conf)


def counted(out):
    if int(out) != hosts:
        raise SystemExit(f"parse counted {out!r} hosts of {hosts}")


def rewritten(_out):
    if lines(d + "/out.conf") != original:
        raise SystemExit("the written file differs from the one read")


dhcpd = ["/usr/sbin/dhcpd", "-t", "-cf", conf]
pairs.compare(f"{hosts:,} hosts parsed",
              pairs.Side("dhcpd.conf model (parse)", [probe, "dhcp", "parse", conf], check=counted),
              pairs.Side("dhcpd -t", dhcpd))
pairs.compare(f"{hosts:,} hosts parsed and written back, beside parsing alone",
              pairs.Side("dhcpd.conf model (rewrite)",
                         [probe, "dhcp", "rewrite", conf, d + "/out.conf"], check=rewritten),
              pairs.Side("dhcpd -t", dhcpd))
print("  goal: 1x")
pairs.subprocess.run(["/usr/sbin/dhcpd", "-t", "-cf", d + "/out.conf"], check=True,
                     capture_output=True)
print("the written file passes dhcpd -t")
PY
# One host added to a 5,000-host file through the DHCP backend (lock file, parse, clash checks,
# write, reload command: bench/dhcpd_add_host, a whole process) beside dhcpd -t on the same
# 5,000-host file (a whole process), in the pairs of bench/lib/pairs.py. Checked every run: the
# edited file holds 5,001 hosts, the added one among them, and dhcpd -t accepts it; dhcpd -t
# accepts its input. Goal: within 2x.
/usr/bin/python3 - "$bench" "$build/bench/dhcpd_add_host" "$build/bin/vemo-probe" "$dir" <<'PY'
import os, shutil, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs
add_host, probe, d = sys.argv[2], sys.argv[3], sys.argv[4]
conf, edited = d + "/five.conf", d + "/edited.conf"
with open(conf, "w") as f:
    f.write("use-host-decl-names on;\nsubnet 10.1.0.0 netmask 255.255.0.0 {\n  group {\n"
            "    next-server 10.1.0.2;\n    filename \"pxelinux.0\";\n")
    for i in range(5000):
        f.write(f"    host h{i} {{\n      hardware ethernet 02:00:00:{i >> 16 & 255:02x}:"
                f"{i >> 8 & 255:02x}:{i & 255:02x};\n"
                f"      fixed-address 10.1.{(i + 10) >> 8 & 255}.{(i + 10) & 255};\n    }}\n")
    f.write("  }\n}\n")


def fresh():
    shutil.copyfile(conf, edited)


def added(out):
    if out.strip() != b"added.bench.local":
        raise SystemExit(f"dhcpd_add_host printed {out[:200]!r}")
    count = subprocess.run([probe, "dhcp", "parse", edited], check=True,
                           capture_output=True).stdout
    if int(count) != 5001:
        raise SystemExit(f"the edited file holds {count!r} hosts, not 5001")
    with open(edited) as f:
        text = f.read()
    if "host added {" not in text or "02:00:01:00:00:01" not in text:
        raise SystemExit("the added host is not in the edited file")
    subprocess.run(["/usr/sbin/dhcpd", "-t", "-q", "-cf", edited], check=True,
                   capture_output=True)


pairs.compare("one host added to 5,000",
              pairs.Side("DHCP backend (dhcpd_add_host)",
                         [add_host, edited, d + "/lock", "added.bench.local",
                          "02:00:01:00:00:01", "10.1.200.1"], prepare=fresh, check=added),
              pairs.Side("dhcpd -t", ["/usr/sbin/dhcpd", "-t", "-q", "-cf", conf]))
print("  goal: within 2x (ratio at least 0.5)")
PY
"$build/bench/bench_dhcpd"
