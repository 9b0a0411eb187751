"""Compares `vemo-probe network` with what iproute2 reports (`ip -j addr`, default routes)."""
import ipaddress
import json
import subprocess
import sys

probe = json.loads(subprocess.run([sys.argv[1], "network"], check=True, capture_output=True).stdout)
addr = json.loads(subprocess.run(["ip", "-j", "addr"], check=True, capture_output=True).stdout)
routes4 = json.loads(subprocess.run(["ip", "-j", "route", "show", "default"], check=True,
                                    capture_output=True).stdout)
routes6 = json.loads(subprocess.run(["ip", "-j", "-6", "route", "show", "default"], check=True,
                                    capture_output=True).stdout)

expected = []
for link in sorted(addr, key=lambda l: l["ifindex"]):
    infos = link.get("addr_info", [])
    for fam in ("inet", "inet6"):
        for a in infos:
            if a["family"] != fam:
                continue
            net = ipaddress.ip_interface(f"{a['local']}/{a['prefixlen']}").network
            expected.append({
                "name": link["ifname"],
                "family": 2 if fam == "inet" else 10,
                "address": str(ipaddress.ip_address(a["local"])),
                "prefixlen": a["prefixlen"],
                "netmask": str(net.netmask),
                "broadcast": str(net.broadcast_address),
                "mac_address": link.get("address"),
                "is_link_local": ipaddress.ip_address(a["local"]).is_link_local,
                "is_loopback": ipaddress.ip_address(a["local"]).is_loopback,
            })
got = [{k: i[k] for k in expected[0]} for i in probe["interfaces"]] if expected else []
errors = []
if got != expected:
    errors.append(f"interfaces differ:\n got {got}\n want {expected}")

want_routes = []
for fam, rs in ((2, routes4), (10, routes6)):
    rs = [r for r in rs if r.get("gateway") and r.get("table", "main") == "main"]
    if rs:
        want_routes.append({"family": fam, "interface_name": rs[0]["dev"],
                            "gateway": str(ipaddress.ip_address(rs[0]["gateway"]))})
got_routes = [{k: r[k] for k in ("family", "interface_name", "gateway")} for r in probe["routes"]]
if got_routes != want_routes:
    errors.append(f"routes differ: got {got_routes} want {want_routes}")
for i in probe["interfaces"]:
    want = any(r["interface_name"] == i["name"] and r["family"] == i["family"] for r in want_routes)
    if i["is_default_gateway"] != want:
        errors.append(f"is_default_gateway wrong for {i}")

nameservers = []
with open("/etc/resolv.conf") as f:
    for line in f:
        parts = line.split()
        if len(parts) >= 2 and parts[0] == "nameserver":
            try:
                nameservers.append(str(ipaddress.ip_address(parts[1])))
            except ValueError:
                pass
if [n["address"] for n in probe["dns_nameservers"]] != nameservers:
    errors.append(f"nameservers differ: {probe['dns_nameservers']} vs {nameservers}")

if errors:
    print("\n".join(errors))
    sys.exit(1)
print(f"ok {len(expected)} addresses, {len(want_routes)} default routes")
