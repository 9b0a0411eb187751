#!/usr/bin/env bash
# A dhcpd.conf of DHCPD_BENCH_HOSTS (10,000) hosts beside ISC dhcpd's own syntax check of the same
# file (`dhcpd -t`), whole process against whole process: parsing only (the probe's `dhcp parse`)
# against `dhcpd -t`, like with like, then parsing and writing back (`dhcp rewrite`) against the
# same `dhcpd -t`, the edit the model exists for. Pairs, pinning and figures by
# bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS). Checked every run: the parse counts
# every host, the written file holds the input's lines (indented by the writer's own rule) and
# dhcpd -t accepts the input; the last written file is checked by dhcpd -t once. Then the in-memory figures and 5,000 host additions of bench_dhcpd.
# Usage: bench/compare_dhcpd.sh [BUILD_DIR]   (default build-rel)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
for need in bin/vemo-probe bench/bench_dhcpd; do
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
# write: bench_dhcpd's BM_BackendAddHostTo5000, in-process) beside dhcpd -t on a 5,000-host file
# (a whole process: dhcpd gives no figure of its own). The backend's own process is not timed
# whole: it would end with the 4 s a reload holds the lock. Goal: within 2x.
/usr/bin/python3 - "$bench" "$build/bench/bench_dhcpd" "$dir" <<'PY'
import os, statistics, subprocess, sys, time
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs
bench, d = sys.argv[2], sys.argv[3]
conf = d + "/five.conf"
with open(conf, "w") as f:
    f.write("use-host-decl-names on;\nsubnet 10.1.0.0 netmask 255.255.0.0 {\n  group {\n"
            "    next-server 10.1.0.2;\n    filename \"pxelinux.0\";\n")
    for i in range(5000):
        f.write(f"    host h{i} {{\n      hardware ethernet 02:00:00:{i >> 16 & 255:02x}:"
                f"{i >> 8 & 255:02x}:{i & 255:02x};\n"
                f"      fixed-address 10.1.{(i + 10) >> 8 & 255}.{(i + 10) & 255};\n    }}\n")
    f.write("  }\n}\n")
runs = []
for _ in range(pairs.pair_count()):
    start = time.perf_counter()
    subprocess.run(pairs.pinned(["/usr/sbin/dhcpd", "-t", "-q", "-cf", conf]), check=True,
                   capture_output=True)
    runs.append(time.perf_counter() - start)
out = subprocess.run(pairs.pinned([bench, "--benchmark_filter=BM_BackendAddHostTo5000$",
                                   "--benchmark_format=json"]),
                     check=True, capture_output=True).stdout
ours = pairs.gbench_seconds(pairs.gbench(out, "BM_BackendAddHostTo5000"))
theirs = statistics.median(runs)
print(f"one host added to 5,000 through the DHCP backend (in-process): {ours * 1e3:.1f} ms")
print(f"dhcpd -t on 5,000 hosts (whole process, median of {len(runs)}): {theirs * 1e3:.1f} ms "
      f"[{min(runs) * 1e3:.1f} .. {max(runs) * 1e3:.1f}]")
print(f"  ratio {theirs / ours:.2f} (above 1: the backend faster); goal: within 2x")
PY
"$build/bench/bench_dhcpd"
