#!/usr/bin/env bash
# The management library's archives through the outside tools beside the bare pipelines they
# wrap: create and extract a tree as .tar.gz and .cpio.gz with `vemo-probe archive-tools`
# against `tar -I pigz -cf`, `cpio -o | pigz`, `tar -I pigz -xf` and `pigz -dc | cpio -i`.
# Both sides do the same work: the same names in the same order, pigz --rsyncable at its
# default level on every core, no links followed. The two sides run in turns (ours, then the
# bare one) ROUNDS times, so a busy machine slows both alike; each line gives the median wall
# time with the spread (fastest-slowest) and the median CPU time of the children (pigz on every
# core shows as CPU well above wall), then the overhead of the medians and the median of the
# overheads of the pairs. VEMO_BENCH_CPUS (a taskset list such as 4-7) pins both sides.
# Usage: bench/compare_archive_tools.sh [BUILD_DIR] [TREE_MB] [ROUNDS] [WHAT]
#        (default: build, 1024, 5, all; WHAT: create-tar, create-cpio, extract-tar, extract-cpio)
set -euo pipefail
build=${1:-build}
size_mb=${2:-1024}
rounds=${3:-5}
what=${4:-all}
probe=$(realpath "$build/bin/vemo-probe")
work=${VEMO_BENCH_DIR:-${TMPDIR:-/tmp}/vemo_bench_archive_tools_$size_mb}
tree=$work/tree
mkdir -p "$work"
/usr/bin/python3 "$(dirname "$0")/make_archive_tree.py" "$work" "$size_mb"
# The probe walks each directory it is given in byte order of the names; the bare tools get the
# list in that order too.
(cd "$tree" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort) > "$work/list"
bytes=$(du -sb "$tree" | cut -f1)
pin=()
[ -n "${VEMO_BENCH_CPUS:-}" ] && pin=(taskset -c "$VEMO_BENCH_CPUS")
echo "tree: $((bytes / 1048576)) MiB in $(wc -l < "$work/list") entries; $(nproc) cores;" \
  "pinned to ${VEMO_BENCH_CPUS:-none}; $rounds pairs"
mapfile -t paths < <(cd "$tree" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | LC_ALL=C sort)

# once <function>: one run into a fresh $work/x; prints "<wall> <cpu>".
once() {
  rm -rf "$work/x" && mkdir -p "$work/x"
  sync
  /usr/bin/time -o "$work/time" -f "%e %U %S" "${pin[@]}" bash -c "$1" > /dev/null 2> "$work/err" || {
    echo "failed: $* : $(tail -5 "$work/err")" >&2
    return 1
  }
  awk 'END {printf "%s %.2f\n", $1, $2 + $3}' "$work/time"
}

# pair <label> <ours-function> <bare-function>: the two in turns, then the statistics.
pair() {
  local label=$1 ours=$2 bare=$3 runs=()
  for _ in $(seq "$rounds"); do
    runs+=("$(once "$ours")" "$(once "$bare")")
  done
  /usr/bin/python3 - "$label" "${runs[@]}" <<'PY'
import statistics as st, sys
label, runs = sys.argv[1], [tuple(map(float, r.split())) for r in sys.argv[2:]]
ours, bare = runs[0::2], runs[1::2]
def line(name, side):
    w = [r[0] for r in side]
    print(f"  {name:<6} {st.median(w):7.2f} s wall ({min(w):.2f}-{max(w):.2f})"
          f" {st.median(r[1] for r in side):8.2f} s cpu")
print(label)
line("vemo", ours)
line("bare", bare)
mo, mb = st.median(r[0] for r in ours), st.median(r[0] for r in bare)
pairs = [100 * (o[0] - b[0]) / b[0] for o, b in zip(ours, bare)]
print(f"  overhead {100 * (mo - mb) / mb:+.1f} % of the medians; pairs {st.median(pairs):+.1f} %"
      f" ({min(pairs):+.1f} .. {max(pairs):+.1f})")
PY
}

ours_create_tar() { "$probe" archive-tools create tar gzip "$work/v.tar.gz" "$tree" -- $top; }
bare_create_tar() {
  tar --no-recursion -I "pigz --rsyncable" -cf "$work/b.tar.gz" -C "$tree" -T "$work/list"
}
ours_create_cpio() { "$probe" archive-tools create cpio gzip "$work/v.cpio.gz" "$tree" -- $top; }
bare_create_cpio() {
  cd "$tree" && cpio -o -H crc --quiet < "$work/list" | pigz --rsyncable > "$work/b.cpio.gz"
}
ours_extract_tar() { "$probe" archive-tools extract "$work/v.tar.gz" "$work/x"; }
bare_extract_tar() { tar -I pigz -xf "$work/b.tar.gz" -C "$work/x"; }
ours_extract_cpio() { "$probe" archive-tools extract "$work/v.cpio.gz" "$work/x"; }
bare_extract_cpio() {
  cd "$work/x" && pigz -dc "$work/b.cpio.gz" | cpio -idmu --quiet --no-absolute-filenames
}
export -f ours_create_tar bare_create_tar ours_create_cpio bare_create_cpio ours_extract_tar \
  bare_extract_tar ours_extract_cpio bare_extract_cpio
# The functions run in a child bash (below time and taskset). The tree's top level holds no
# name with blanks.
export probe tree work top="${paths[*]}"

wants() { [ "$what" = all ] || [ "$what" = "$1" ]; }
for kind in tar cpio; do
  [ -f "$work/v.$kind.gz" ] && [ -f "$work/b.$kind.gz" ] || {
    bash -c "ours_create_$kind" && bash -c "bare_create_$kind"
  }
done
if wants create-tar; then pair "create .tar.gz" "ours_create_tar" "bare_create_tar"; fi
if wants create-cpio; then pair "create .cpio.gz" "ours_create_cpio" "bare_create_cpio"; fi
if wants extract-tar; then
  pair "extract .tar.gz" "ours_extract_tar" "bare_extract_tar"
  diff -r -q "$tree" "$work/x" > /dev/null || echo "  the extracted tree differs"
fi
if wants extract-cpio; then
  pair "extract .cpio.gz" "ours_extract_cpio" "bare_extract_cpio"
  diff -r -q "$tree" "$work/x" > /dev/null || echo "  the extracted tree differs"
fi
rm -rf "$work/x"
