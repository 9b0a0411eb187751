#!/usr/bin/env bash
# Licence assignment over SQLite: licenseOnClient_getOrCreateObject through the API layer (one
# vemo-probe process assigning to ASSIGN clients, its start-up measured apart and taken off)
# beside the same choice made in plain SQL by Debian's python3 sqlite3 module on a copy of the
# same database: one query that finds the first free licence of the pool (a count of its
# installations per licence) plus the insert, one transaction each. Pools of retail licences
# (maxInstallations 1) with keys; each assignment takes the next free one, so the k-th walks k
# used licences on both sides.
# Usage: bench/compare_licences.sh [BUILD_DIR] [POOL_SIZES] [ASSIGN]
set -euo pipefail
build=${1:-build-rel}
sizes=${2:-"1000 5000 10000"}
assign=${3:-100}
probe="$build/bin/vemo-probe"
# On tmpfs, so that both sides measure the choice and not the disk's flushes.
dir=$(mktemp -d "${TMPDIR:-/dev/shm}/vemo_bench_licences.XXXXXX")
trap 'rm -rf "$dir"' EXIT

printf '%8s %14s %14s %8s\n' pool "api ms/assign" "sql ms/assign" ratio
for size in $sizes; do
  db="$dir/api-$size.sqlite"
  "$probe" backend call --module SQLite --config "{\"database\":\"$db\"}" backend_createBase \
    > /dev/null 2>&1
  /usr/bin/python3 - "$db" "$size" "$assign" <<'PY'
import sqlite3, sys
db, size, assign = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
c = sqlite3.connect(db)
with c:
    c.execute("INSERT INTO LICENSE_CONTRACT (licenseContractId, type) VALUES ('lc', 'LicenseContract')")
    c.execute("INSERT INTO LICENSE_POOL (licensePoolId, type) VALUES ('pool', 'LicensePool')")
    c.executemany("INSERT INTO SOFTWARE_LICENSE (softwareLicenseId, licenseContractId, type, "
                  "maxInstallations) VALUES (?, 'lc', 'RetailSoftwareLicense', 1)",
                  [(f"sl{i:06d}",) for i in range(size)])
    c.executemany("INSERT INTO SOFTWARE_LICENSE_TO_LICENSE_POOL VALUES (?, 'pool', ?)",
                  [(f"sl{i:06d}", f"KEY-{i:06d}") for i in range(size)])
    c.executemany("INSERT INTO HOST (hostId, type) VALUES (?, 'VemoClient')",
                  [(f"c{i}.bench.local",) for i in range(assign)])
PY
  cp "$db" "$dir/sql-$size.sqlite"
  config="{\"database\":\"$db\"}"
  script="$dir/assign.jsonl"
  : > "$script"
  for ((i = 0; i < assign; i++)); do
    echo "{\"method\":\"licenseOnClient_getOrCreateObject\",\"params\":[\"c$i.bench.local\"],\"kw\":{\"licensePoolId\":\"pool\"}}" >> "$script"
  done
  echo '{"method":"backend_info","params":[]}' > "$dir/idle.jsonl"
  api_ms=$(/usr/bin/python3 - "$probe" "$config" "$script" "$dir/idle.jsonl" "$assign" <<'PY'
import subprocess, sys, time
probe, config, script, idle, assign = sys.argv[1:6]
def run(path):
    t = time.perf_counter()
    with open(path) as f:
        out = subprocess.run([probe, "backend", "script", "--module", "SQLite", "--api",
                              "--config", config], stdin=f, capture_output=True, check=True).stdout
    return time.perf_counter() - t, out
start = min(run(idle)[0] for _ in range(3))
total, out = run(script)
assert out.count(b'"result"') == int(assign) and b'"error"' not in out, out[:300]
print(f"{(total - start) * 1000 / int(assign):.2f}")
PY
)
  sql_ms=$(/usr/bin/python3 - "$dir/sql-$size.sqlite" "$assign" <<'PY'
import sqlite3, sys, time
db, assign = sys.argv[1], int(sys.argv[2])
c = sqlite3.connect(db, isolation_level=None)
choose = ("SELECT m.softwareLicenseId, m.licenseKey FROM SOFTWARE_LICENSE_TO_LICENSE_POOL m "
          "JOIN SOFTWARE_LICENSE s ON s.softwareLicenseId = m.softwareLicenseId "
          "WHERE m.licensePoolId = 'pool' AND (s.boundToHost IS NULL OR s.boundToHost = '') "
          "AND (s.maxInstallations = 0 OR (SELECT count(*) FROM LICENSE_ON_CLIENT o "
          "WHERE o.softwareLicenseId = s.softwareLicenseId) < s.maxInstallations) "
          "ORDER BY s.softwareLicenseId LIMIT 1")
t = time.perf_counter()
for i in range(assign):
    c.execute("BEGIN")
    licence, key = c.execute(choose).fetchone()
    c.execute("INSERT INTO LICENSE_ON_CLIENT (softwareLicenseId, licensePoolId, clientId, "
              "licenseKey, notes) VALUES (?, 'pool', ?, ?, '')", (licence, f"c{i}.bench.local", key))
    c.execute("COMMIT")
elapsed = time.perf_counter() - t
assert c.execute("SELECT count(*) FROM LICENSE_ON_CLIENT").fetchone()[0] == assign
print(f"{elapsed * 1000 / assign:.2f}")
PY
)
  rows=$(sqlite3 "$db" 'select count(*) from LICENSE_ON_CLIENT')
  [ "$rows" = "$assign" ] || { echo "api side stored $rows assignments, not $assign" >&2; exit 1; }
  printf '%8s %14s %14s %8s\n' "$size" "$api_ms" "$sql_ms" \
    "$(/usr/bin/python3 -c "print(f'{$api_ms / $sql_ms:.1f}x')")"
done
