#!/usr/bin/env bash
# A 10,000-host dhcpd.conf read and written back by the model (the probe's `dhcp rewrite`,
# process start included) beside ISC dhcpd's own syntax check of the same file (`dhcpd -t`),
# then the in-memory figures and 5,000 host additions of bench_dhcpd.
# Usage: bench/compare_dhcpd.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build-rel}
probe="$build/bin/vemo-probe"
dir=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_dhcpd.XXXXXX")
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 - "$dir/big.conf" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("use-host-decl-names on;\nsubnet 10.1.0.0 netmask 255.255.0.0 {\n"
            "  option routers 10.1.0.1;\n  group {\n    next-server 10.1.0.2;\n"
            "    filename \"pxelinux.0\";\n")
    for i in range(10000):
        f.write(f"    host h{i} {{\n      hardware ethernet 02:00:00:{i >> 16 & 255:02x}:"
                f"{i >> 8 & 255:02x}:{i & 255:02x};\n"
                f"      fixed-address 10.1.{(i + 10) >> 8 & 255}.{(i + 10) & 255}; # pc\n    }}\n")
    f.write("  }\n}\n")
PY
/usr/bin/python3 - "$probe" "$dir" <<'PY'
import subprocess, sys, time
probe, d = sys.argv[1], sys.argv[2]
def best(argv, n=5):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
    return min(times)
ours = best([probe, "dhcp", "rewrite", d + "/big.conf", d + "/out.conf"])
theirs = best(["/usr/sbin/dhcpd", "-t", "-cf", d + "/big.conf"])
print(f"10,000 hosts: parse and write {ours:.3f} s, dhcpd -t {theirs:.3f} s")
subprocess.run(["/usr/sbin/dhcpd", "-t", "-cf", d + "/out.conf"], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print("the written file passes dhcpd -t")
PY
"$build/bench/bench_dhcpd"
