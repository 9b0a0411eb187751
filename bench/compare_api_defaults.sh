#!/usr/bin/env bash
# Products on clients with the depot's defaults: the API layer over the memory store (1,000
# clients x 200 products, on one depot and on four) beside a SQL cross join that gives the same
# rows in sqlite3, then the per-call cost of the layer beside the store.
# Usage: bench/compare_api_defaults.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build-rel}
dir=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_api.XXXXXX")
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 - "$dir/pod.sql" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("CREATE TABLE HOST (hostId TEXT PRIMARY KEY, depotId TEXT);\n"
            "CREATE TABLE PRODUCT_ON_DEPOT (productId TEXT, productType TEXT, depotId TEXT);\n"
            "CREATE TABLE PRODUCT_ON_CLIENT (productId TEXT, clientId TEXT);\nBEGIN;\n")
    for c in range(1000):
        f.write(f"INSERT INTO HOST VALUES ('c{c}.example.org', 'd0.example.org');\n")
    for p in range(200):
        f.write(f"INSERT INTO PRODUCT_ON_DEPOT VALUES ('p{p}', 'LocalbootProduct', 'd0.example.org');\n")
    f.write("COMMIT;\n")
PY
sqlite3 "$dir/pod.db" < "$dir/pod.sql"
/usr/bin/python3 - "$dir/pod.db" <<'PY'
import subprocess, sys, time
query = ("SELECT d.productId, d.productType, h.hostId, 'not_installed', 'none' "
         "FROM HOST h JOIN PRODUCT_ON_DEPOT d ON d.depotId = h.depotId "
         "LEFT JOIN PRODUCT_ON_CLIENT c ON c.productId = d.productId AND c.clientId = h.hostId "
         "WHERE c.productId IS NULL;")
times = []
for _ in range(5):
    t = time.perf_counter()
    out = subprocess.run(["sqlite3", sys.argv[1], query], check=True, capture_output=True).stdout
    times.append(time.perf_counter() - t)
rows = out.count(b"\n")
print(f"sqlite3 cross join: {rows} rows in {min(times) * 1000:.1f} ms (process included)")
PY
"$build/bench/bench_api_layer"
