#!/usr/bin/env bash
# Lists updated through the API layer over the File store, this build beside an earlier one:
# product_updateObjects of every product of 500, and of 50 products among 5,000;
# configState_updateObjects of a client's 50 states beside 2,000 other clients. Each side is
# bench/file_updates as a whole process of its own. The figures: executed instructions under
# callgrind (one run of each side; the count does not move with the machine's load), then the
# CPU time of alternating pairs by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS). The
# tree of each size is made once, by this build, and both sides update the same tree; every
# run's output must say that each record it updated reads back with the update.
# Usage: bench/compare_file_updates.sh BEFORE_BUILD [BUILD_DIR]   (default build-rel)
#   BEFORE_BUILD: a build tree of the earlier sources with bench/file_updates.cpp built in it.
set -euo pipefail
before=$(cd "$1" && pwd)
build=$(cd "${2:-build-rel}" && pwd)
for b in "$build" "$before"; do
  [[ -x $b/bench/file_updates ]] || {
    echo "$b/bench/file_updates is missing: build the target file_updates there" >&2
    exit 2
  }
done
bench=$(cd "$(dirname "$0")" && pwd)
work=${VEMO_BENCH_DIR:-${TMPDIR:-/tmp}/vemo_bench_file_updates}
export VEMO_HOST_ID=srv.bench.local
mkdir -p "$work"
for size in "500 50 200" "5000 50 2000"; do
  set -- $size
  [[ -e $work/t$1/config/products/p$(($1 - 1))_1.0-1.localboot ]] || {
    rm -rf "$work/t$1" && mkdir -p "$work/t$1"
    "$build/bench/file_updates" "$work/t$1" make "$@"
  }
done
exec /usr/bin/python3 - "$bench" "$build/bench/file_updates" "$before/bench/file_updates" \
  "$work" <<'PY'
import os, re, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs

ours, theirs, work = sys.argv[2], sys.argv[3], sys.argv[4]
cases = [("product_updateObjects, 500 of 500 products", "t500", "product", 500),
         ("product_updateObjects, 50 of 5,000 products", "t5000", "product", 50),
         ("configState_updateObjects, 50 states, 2,000 clients", "t5000", "configState", 50)]


def check(count):
    def run(out):
        if f"updated {count}\n".encode() not in out:
            raise SystemExit(f"not every record reads back updated: {out[-300:]!r}")
    return run


def instructions(program, tree, what, count):
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          program, os.path.join(work, tree), what, str(count)],
                         capture_output=True, check=True)
    check(count)(out.stdout)
    return int(re.search(rb"Collected : (\d+)", out.stderr).group(1))


for label, tree, what, count in cases:
    mine, earlier = (instructions(p, tree, what, count) for p in (ours, theirs))
    print(f"{label}: instructions {mine:,} (this build) against {earlier:,} (before): "
          f"{earlier / mine:.2f}x (above 1: this build does less)")
    argv = lambda p: [p, os.path.join(work, tree), what, str(count)]
    pairs.compare(label, pairs.Side("this build", argv(ours), check=check(count)),
                  pairs.Side("before", argv(theirs), check=check(count)))
PY
