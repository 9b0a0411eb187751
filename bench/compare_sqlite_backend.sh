#!/usr/bin/env bash
# The SQLite storage beside the sqlite3 program and Python's sqlite3 module on the same files:
# 10,000 host inserts (one transaction each), reading them back (all, and by a filter of 20,000
# ids), and 200,000 products on clients read as objects, with the reader's peak RSS beside the
# compact JSON size of what it read.
# The calls go through the probe (`backend script --module SQLite`), process start included.
# Usage: bench/compare_sqlite_backend.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build-rel}
probe="$build/bin/vemo-probe"
dir=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_sqlite.XXXXXX")
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 - "$probe" "$dir" <<'PY'
import json, sqlite3, subprocess, sys, time
probe, d = sys.argv[1], sys.argv[2]

def config(db):
    return json.dumps({"database": f"{d}/{db}", "auditHardwareConfigFile": "/dev/null"})

def probe_run(db, *args, stdin=b""):
    return subprocess.run([probe, "backend", *args, "--module", "SQLite", "--config", config(db)],
                          input=stdin, check=True, capture_output=True)

def timed(f):
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out

# 10,000 hosts: ours through the storage contract, the sqlite3 program with the same rows.
for db in ("ours.db", "cli.db"):
    probe_run(db, "call", "backend_createBase")
lines = "".join(json.dumps({"method": "host_insertObject", "params": [
    {"type": "VemoClient", "id": f"c{i}.example.org", "description": f"client {i}"}]}) + "\n"
    for i in range(10000)).encode()
ours_insert, _ = timed(lambda: probe_run("ours.db", "script", stdin=lines))
sql = "".join(f"INSERT INTO HOST (hostId, type, description) VALUES ('c{i}.example.org', "
              f"'VemoClient', 'client {i}');\n" for i in range(10000)).encode()
cli_insert, _ = timed(lambda: subprocess.run(["sqlite3", f"{d}/cli.db"], input=sql, check=True))
print(f"10,000 host inserts: ours {ours_insert:.2f} s, sqlite3 {cli_insert:.2f} s "
      f"({ours_insert / cli_insert:.2f}x)")

ours_read, _ = timed(lambda: probe_run("ours.db", "call", "host_getObjects"))
cli_read, _ = timed(lambda: subprocess.run(["sqlite3", f"{d}/ours.db", "select * from HOST"],
                                           check=True, capture_output=True))
def py_dicts():
    con = sqlite3.connect(f"{d}/ours.db")
    cur = con.execute("select * from HOST")
    names = [c[0] for c in cur.description]
    return [dict(zip(names, row)) for row in cur]
py_read, _ = timed(py_dicts)
print(f"10,000 hosts read: ours {ours_read:.3f} s, sqlite3 {cli_read:.3f} s, Python dicts "
      f"{py_read:.3f} s")

# 20,000 ids in one filter (half of them stored): one IN list of 20,000 bound values.
ids = [f"c{i}.example.org" for i in range(20000)]
line = (json.dumps({"method": "host_getObjects", "params": [[]], "kw": {"id": ids}}) + "\n").encode()
ours_in, out = timed(lambda: probe_run("ours.db", "script", stdin=line))
assert len(json.loads(out.stdout.splitlines()[0])["result"]) == 10000
in_sql = ("select * from HOST where hostId in (" + ", ".join(f"'{i}'" for i in ids) + ")").encode()
cli_in, _ = timed(lambda: subprocess.run(["sqlite3", f"{d}/ours.db"], input=in_sql, check=True,
                                         capture_output=True))
print(f"10,000 hosts by a filter of 20,000 ids: ours {ours_in:.3f} s, sqlite3 {cli_in:.3f} s")

# 200,000 products on clients, written straight into the table.
con = sqlite3.connect(f"{d}/ours.db")
con.executemany("INSERT INTO PRODUCT_ON_CLIENT (productId, clientId, productType, "
                "installationStatus, actionRequest, productVersion, packageVersion, "
                "modificationTime) VALUES (?, ?, 'LocalbootProduct', 'installed', 'none', "
                "'1.0', '1', '2024-01-01 00:00:00')",
                ((f"prod{i % 200}", f"c{i // 200}.example.org") for i in range(200000)))
con.commit()
con.close()
t = time.perf_counter()
r = subprocess.run(["/usr/bin/time", "-f", "%M", probe, "backend", "call", "--module", "SQLite",
                    "--config", config("ours.db"), "productOnClient_getObjects"],
                   check=True, capture_output=True)
ours_poc = time.perf_counter() - t
rss_kb = int(r.stderr.decode().strip().splitlines()[-1])
compact = len(json.dumps(json.loads(r.stdout), separators=(",", ":")).encode())
cli_poc, _ = timed(lambda: subprocess.run(["sqlite3", f"{d}/ours.db",
                                           "select * from PRODUCT_ON_CLIENT"],
                                          check=True, capture_output=True))
def py_poc():
    con = sqlite3.connect(f"{d}/ours.db")
    cur = con.execute("select * from PRODUCT_ON_CLIENT")
    names = [c[0] for c in cur.description]
    return [dict(zip(names, row)) for row in cur]
py_poc_t, _ = timed(py_poc)
print(f"200,000 products on clients: ours {ours_poc:.2f} s, sqlite3 {cli_poc:.2f} s, Python dicts "
      f"{py_poc_t:.2f} s; peak RSS {rss_kb / 1024:.0f} MiB for {compact / 2**20:.0f} MiB of "
      f"compact JSON ({rss_kb * 1024 / compact:.2f}x)")
PY
