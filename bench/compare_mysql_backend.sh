#!/usr/bin/env bash
# The MySQL storage on a private MariaDB server (tests/peers/mariadb.sh) beside the server's own
# client and Debian's PyMySQL: 10k host inserts (one transaction each), a read of the 10k hosts,
# and a read of 5k products with 5 Windows software ids each; then the migration of the 3.3
# layout fixture. The backend runs in vemo-probe (`backend script` / `backend call`), the
# client as `mariadb` reading the same statements, PyMySQL building one dict per row; each side
# a whole process, in the alternating pairs of bench/lib/pairs.py. Checked every run: the
# inserts by the rows each side left in the table, the reads by the rows printed.
# Usage: bench/compare_mysql_backend.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build-rel}
root=$(cd "$(dirname "$0")/.." && pwd)
probe="$build/bin/vemo-probe"
dir=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_mysql.XXXXXX")
# The server apart from the CPUs the two sides share.
taskset -c "${VEMO_BENCH_SERVER_CPUS:-1,2}" sh "$root/tests/peers/mariadb.sh" start "$dir/server" >/dev/null
trap 'sh "$root/tests/peers/mariadb.sh" stop "$dir/server" >/dev/null; rm -rf "$dir"' EXIT
. "$dir/server/env"
/usr/bin/python3 - "$probe" "$root" <<'PY'
import json, os, statistics, subprocess, sys, time

probe, root = sys.argv[1:3]
sys.path.insert(0, os.path.join(root, "bench", "lib"))
import pairs  # noqa: E402

sock = os.environ["MYSQL_UNIX_PORT"]
user = os.environ["MARIADB_ADMIN_USER"]
password = os.environ["MARIADB_ADMIN_PASSWORD"]
client = ["mariadb", "--no-defaults", f"--socket={sock}", f"--user={user}",
          f"--password={password}", "--batch", "--skip-column-names"]
HOSTS, PRODUCTS, IDS = 10000, 5000, 5


def config(db):
    return json.dumps({"address": sock, "username": user, "password": password, "database": db,
                       "depotId": "depot.example.org", "auditHardwareConfigFile": "/dev/null"})


def sql(statements, db=None):
    return subprocess.run(client + ([db] if db else []), input=statements.encode(), check=True,
                          capture_output=True).stdout


def fresh(db):
    sql(f"DROP DATABASE IF EXISTS `{db}`; CREATE DATABASE `{db}`;")
    subprocess.run([probe, "backend", "call", "--module", "MySQL", "--config", config(db),
                    "backend_createBase"], check=True, capture_output=True)


def lines(n):
    def check(out):
        assert out.count(b"\n") == n and b'"error"' not in out, out[-300:]
    return check


def objects(n, ids=None):
    def check(out):
        got = json.loads(out)
        assert len(got) == n, len(got)
        if ids is not None:
            assert all(len(o["windowsSoftwareIds"]) == ids for o in got)
    return check


def call(db, method):
    return [probe, "backend", "call", "--module", "MySQL", "--config", config(db), method]


host_lines = "".join(
    json.dumps({"method": "host_insertObject",
                "params": [{"type": "VemoClient", "id": f"c{i}.example.org",
                            "description": "bench"}]}) + "\n" for i in range(HOSTS)).encode()
# One statement, one transaction each, as the backend writes them.
host_sql = "".join(
    f"INSERT INTO HOST (hostId, type, description) VALUES ('c{i}.example.org', 'VemoClient', "
    "'bench');\n" for i in range(HOSTS))


def stored(db, n):
    """The table holds the n hosts afterwards: a run that printed the right lines but lost rows
    (or the client stopping at a failed statement) does not count."""
    def check(_out):
        got = int(sql("SELECT COUNT(*) FROM HOST WHERE description = 'bench';", db))
        assert got == n, f"{db}: {got} hosts stored, not {n}"
    return check


def each(*checks):
    def check(out):
        for c in checks:
            c(out)
    return check


pairs.compare(f"{HOSTS} host inserts",
              pairs.Side("vemo", [probe, "backend", "script", "--module", "MySQL", "--config",
                                  config("b_ins")], stdin=host_lines,
                         prepare=lambda: fresh("b_ins"),
                         check=each(lines(HOSTS), stored("b_ins", HOSTS))),
              pairs.Side("mariadb", client + ["b_ins"], stdin=host_sql.encode(),
                         prepare=lambda: fresh("b_ins"), check=stored("b_ins", HOSTS)))

fresh("b_read")
sql(host_sql, "b_read")
product_sql = ["BEGIN;"]
for p in range(PRODUCTS):
    product_sql.append(
        f"INSERT INTO PRODUCT (productId, productVersion, packageVersion, type, name) VALUES "
        f"('p{p}', '1.0', '1', 'LocalbootProduct', 'Product {p}');")
    for i in range(IDS):
        product_sql.append(
            f"INSERT INTO WINDOWS_SOFTWARE_ID_TO_PRODUCT VALUES ('{{p{p}-{i}}}', 'p{p}');")
product_sql.append("COMMIT;")
sql("\n".join(product_sql), "b_read")

# PyMySQL in a process of its own, as the other sides.
PYMYSQL = """
import json, sys, pymysql
sock, user, password, what = sys.argv[1:5]
con = pymysql.connect(unix_socket=sock, user=user, password=password, database="b_read",
                      cursorclass=pymysql.cursors.DictCursor)
with con.cursor() as cur:
    if what == "hosts":
        cur.execute("SELECT * FROM HOST")
        rows = cur.fetchall()
    else:
        cur.execute("SELECT * FROM PRODUCT")
        rows = {r["productId"]: dict(r, windowsSoftwareIds=[]) for r in cur.fetchall()}
        cur.execute("SELECT productId, windowsSoftwareId FROM WINDOWS_SOFTWARE_ID_TO_PRODUCT")
        for r in cur.fetchall():
            rows[r["productId"]]["windowsSoftwareIds"].append(r["windowsSoftwareId"])
print(len(rows))
"""


def count(n):
    def check(out):
        assert int(out) == n, out
    return check


pairs.compare(f"{HOSTS} hosts read",
              pairs.Side("vemo", call("b_read", "host_getObjects"), check=objects(HOSTS)),
              pairs.Side("mariadb", client + ["b_read", "-e", "SELECT * FROM HOST"],
                         check=lines(HOSTS)))
pairs.compare(f"{HOSTS} hosts read",
              pairs.Side("vemo", call("b_read", "host_getObjects"), check=objects(HOSTS)),
              pairs.Side("pymysql", ["/usr/bin/python3", "-c", PYMYSQL, sock, user, password,
                                     "hosts"], check=count(HOSTS)))
join = ("SELECT p.*, w.windowsSoftwareId FROM PRODUCT p LEFT JOIN "
        "WINDOWS_SOFTWARE_ID_TO_PRODUCT w ON w.productId = p.productId")
pairs.compare(f"{PRODUCTS} products x {IDS} ids read",
              pairs.Side("vemo", call("b_read", "product_getObjects"),
                         check=objects(PRODUCTS, IDS)),
              pairs.Side("mariadb", client + ["b_read", "-e", join],
                         check=lines(PRODUCTS * IDS)))
pairs.compare(f"{PRODUCTS} products x {IDS} ids read",
              pairs.Side("vemo", call("b_read", "product_getObjects"),
                         check=objects(PRODUCTS, IDS)),
              pairs.Side("pymysql", ["/usr/bin/python3", "-c", PYMYSQL, sock, user, password,
                                     "products"], check=count(PRODUCTS)))

# The migration of the 3.3 layout alone (base creation included): no outside side.
fixture = os.path.join(root, "tests/VEMO/data/mysql/layout33.sql")
times = []
for _ in range(pairs.pair_count()):
    sql("DROP DATABASE IF EXISTS b_33; CREATE DATABASE b_33;")
    with open(fixture) as f:
        sql(f.read(), "b_33")
    start = time.perf_counter()
    subprocess.run(pairs.pinned([probe, "backend", "update-mysql", config("b_33")]), check=True,
                   capture_output=True)
    times.append(time.perf_counter() - start)
print(f"layout 3.3 migration (update-mysql, base creation included): median "
      f"{statistics.median(times):.3f} s ({min(times):.3f}-{max(times):.3f})")
PY
