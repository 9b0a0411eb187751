#!/usr/bin/env bash
# The SQLite storage beside the sqlite3 program and Python's sqlite3 module on the same files:
# 10,000 host inserts (one transaction each), reading them back (all, and by a filter of 20,000
# ids), and 200,000 products on clients read as objects, with the reader's peak RSS beside the
# compact JSON size of what it read.
# Whole process against whole process throughout: ours is the probe (`backend call|script
# --module SQLite`, process start, object construction and JSON output included); the sqlite3
# program runs the same INSERTs or `select *` and prints its rows as JSON (`sqlite3 -json`), as
# ours does; the Python side is a script
# that reads the rows into dicts and prints them as compact JSON, what ours prints. Pairs, pinning
# and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS); every run's output is
# checked (the JSON parses, its row count, and the rows each side prints agree on the columns all
# carry; the inserts by the rows stored).
# Usage: bench/compare_sqlite_backend.sh [BUILD_DIR]   (default build-rel)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_sqlite.XXXXXX")
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 - "$bench" "$build/bin/vemo-probe" "$dir" <<'PY'
import json, os, shutil, sqlite3, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs
probe, d = sys.argv[2], sys.argv[3]
HOSTS, POCS = 10000, 200000


def config(db):
    return json.dumps({"database": f"{d}/{db}", "auditHardwareConfigFile": "/dev/null"})


def probe_argv(db, *args):
    return [probe, "backend", *args, "--module", "SQLite", "--config", config(db)]


# The Python side: rows into dicts, printed as the compact JSON ours prints.
reader = f"{d}/read_dicts.py"
with open(reader, "w") as f:
    f.write("import json, sqlite3, sys\n"
            "con = sqlite3.connect(sys.argv[1])\n"
            "cur = con.execute(sys.argv[2])\n"
            "names = [c[0] for c in cur.description]\n"
            "rows = [dict(zip(names, row)) for row in cur]\n"
            "sys.stdout.write(json.dumps(rows, separators=(',', ':'), ensure_ascii=False))\n")


def python_argv(db, query):
    return ["/usr/bin/python3", reader, f"{d}/{db}", query]


def sqlite3_argv(db, *query):
    return ["sqlite3", f"{d}/{db}", *query]


# Rows printed as a JSON list of objects, one per row, as ours and Python's print them.
def sqlite3_json_argv(db, *query):
    return ["sqlite3", "-json", f"{d}/{db}", *query]


def same_rows(n, tag, key, columns):
    """The run prints a JSON list of n rows, and every row agrees on `columns` with the first run
    checked under the same tag (the other side's, or its own), rows matched by `key`: both sides
    are seen to read the same data, whatever their order."""
    def check(out):
        rows = json.loads(out)
        if len(rows) != n:
            raise SystemExit(f"{len(rows)} rows read, not {n}")
        seen = {tuple(r[k] for k in key): tuple(r[c] for c in columns) for r in rows}
        first = reference.setdefault(tag, seen)
        if seen != first:
            wrong = next(k for k in first if seen.get(k) != first[k])
            raise SystemExit(f"row {wrong}: {seen.get(wrong)} here, {first[wrong]} before")
    return check


reference = {}

# 10,000 hosts: ours through the storage contract, the sqlite3 program with the same rows, each
# into a fresh copy of an empty base.
subprocess.run(probe_argv("empty.db", "call", "backend_createBase"), check=True,
               capture_output=True)
lines = "".join(json.dumps({"method": "host_insertObject", "params": [
    {"type": "VemoClient", "id": f"c{i}.example.org", "description": f"client {i}"}]}) + "\n"
    for i in range(HOSTS)).encode()
sql = "".join(f"INSERT INTO HOST (hostId, type, description) VALUES ('c{i}.example.org', "
              f"'VemoClient', 'client {i}');\n" for i in range(HOSTS)).encode()


def fresh(db):
    return lambda: shutil.copyfile(f"{d}/empty.db", f"{d}/{db}")


def hosts_stored(db):
    def check(_out):
        con = sqlite3.connect(f"{d}/{db}")
        n = con.execute("select count(*) from HOST").fetchone()[0]
        con.close()
        if n != HOSTS:
            raise SystemExit(f"{db}: {n} hosts stored, not {HOSTS}")
    return check


pairs.compare(f"{HOSTS:,} host inserts, one transaction each",
              pairs.Side("host_insertObject (probe)", probe_argv("ins.db", "script"),
                         prepare=fresh("ins.db"), stdin=lines, check=hosts_stored("ins.db")),
              pairs.Side("sqlite3 INSERTs", sqlite3_argv("cli.db"), prepare=fresh("cli.db"),
                         stdin=sql, check=hosts_stored("cli.db")))
print("  goal: within 2x (ratio at least 0.5)")
shutil.copyfile(f"{d}/ins.db", f"{d}/ours.db")

host_cols = ("description", "type")
ours_hosts = pairs.Side("host_getObjects (probe)", probe_argv("ours.db", "call", "host_getObjects"),
                        check=same_rows(HOSTS, "hosts", ("id",), host_cols))
pairs.compare(f"{HOSTS:,} hosts read", ours_hosts,
              pairs.Side("sqlite3 -json select *",
                         sqlite3_json_argv("ours.db", "select * from HOST"),
                         check=same_rows(HOSTS, "hosts", ("hostId",), host_cols)))
print("  goal: within 3x (ratio at least 0.33)")
pairs.compare(f"{HOSTS:,} hosts read", ours_hosts,
              pairs.Side("Python dicts as JSON", python_argv("ours.db", "select * from HOST"),
                         check=same_rows(HOSTS, "hosts", ("hostId",), host_cols)))
print("  goal: at least 3x faster (ratio at least 3)")

# 20,000 ids in one filter (half of them stored): one IN list of 20,000 bound values.
ids = [f"c{i}.example.org" for i in range(2 * HOSTS)]
line = (json.dumps({"method": "host_getObjects", "params": [[]], "kw": {"id": ids}}) +
        "\n").encode()


def in_filter_read(out):
    if len(json.loads(out.splitlines()[0])["result"]) != HOSTS:
        raise SystemExit("the filter read the wrong hosts")


in_sql = ("select * from HOST where hostId in (" + ", ".join(f"'{i}'" for i in ids) + ")")
pairs.compare(f"{HOSTS:,} hosts by a filter of {2 * HOSTS:,} ids",
              pairs.Side("host_getObjects(id=[...])", probe_argv("ours.db", "script"), stdin=line,
                         check=in_filter_read),
              pairs.Side("sqlite3 -json select ... in (...)", sqlite3_json_argv("ours.db"),
                         stdin=in_sql.encode(),
                         check=same_rows(HOSTS, "hosts", ("hostId",), host_cols)))

# 200,000 products on clients, written straight into the table.
con = sqlite3.connect(f"{d}/ours.db")
con.executemany("INSERT INTO PRODUCT_ON_CLIENT (productId, clientId, productType, "
                "installationStatus, actionRequest, productVersion, packageVersion, "
                "modificationTime) VALUES (?, ?, 'LocalbootProduct', 'installed', 'none', "
                "'1.0', '1', '2024-01-01 00:00:00')",
                ((f"prod{i % 200}", f"c{i // 200}.example.org") for i in range(POCS)))
con.commit()
con.close()
poc_cols = ("productType", "installationStatus", "modificationTime")
ours_poc = pairs.Side("productOnClient_getObjects",
                      probe_argv("ours.db", "call", "productOnClient_getObjects"),
                      check=same_rows(POCS, "poc", ("productId", "clientId"), poc_cols))
py_poc = pairs.Side("Python dicts as JSON",
                    python_argv("ours.db", "select * from PRODUCT_ON_CLIENT"),
                    check=same_rows(POCS, "poc", ("productId", "clientId"), poc_cols))
pairs.compare(f"{POCS:,} products on clients read", ours_poc,
              pairs.Side("sqlite3 -json select *",
                         sqlite3_json_argv("ours.db", "select * from PRODUCT_ON_CLIENT"),
                         check=same_rows(POCS, "poc", ("productId", "clientId"), poc_cols)))
print("  goal: within 3x (ratio at least 0.33)")
pairs.compare(f"{POCS:,} products on clients read", ours_poc, py_poc)
print("  goal: at least 3x faster (ratio at least 3)")

r = subprocess.run(["/usr/bin/time", "-f", "%M"] +
                   probe_argv("ours.db", "call", "productOnClient_getObjects"),
                   check=True, capture_output=True)
rss_kb = int(r.stderr.decode().strip().splitlines()[-1])
compact = len(json.dumps(json.loads(r.stdout), separators=(",", ":")).encode())
print(f"{POCS:,} products on clients: peak RSS {rss_kb / 1024:.0f} MiB for "
      f"{compact / 2**20:.0f} MiB of compact JSON ({rss_kb * 1024 / compact:.2f}x; goal at most 3x)")
PY
