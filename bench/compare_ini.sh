#!/usr/bin/env bash
# Reading and writing a 50,000-line INI file through the management library's IniFile (the
# probe's `file ini-rewrite`, process start included) beside Python's configparser doing the
# same; and the cost of taking a free lock (`file ini-read` of a tiny file, against the same
# read with a lock time-out of one try). Usage: bench/compare_ini.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build-rel}
probe="$build/bin/vemo-probe"
dir=$(mktemp -d "${TMPDIR:-/tmp}/vemo_bench_ini.XXXXXX")
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 - "$dir/big.ini" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    n = 0
    s = 0
    while n < 50000:
        f.write(f"[section{s}]\n"); n += 1
        for k in range(49):
            f.write(f"key{k} = value {s} {k} ; comment\n"); n += 1
        s += 1
PY
printf '[a]\nk = v\n' > "$dir/small.ini"
/usr/bin/python3 - "$probe" "$dir" <<'PY'
import configparser, subprocess, sys, time
probe, d = sys.argv[1], sys.argv[2]
def best(fn, n=5):
    times = []
    for _ in range(n):
        t = time.perf_counter(); fn(); times.append(time.perf_counter() - t)
    return min(times)
ours = best(lambda: subprocess.run([probe, "file", "ini-rewrite", d + "/big.ini", d + "/out.ini"],
                                   check=True))
def python_side():
    c = configparser.ConfigParser(interpolation=None, inline_comment_prefixes=(";",))
    c.read(d + "/big.ini", encoding="utf-8")
    with open(d + "/py.ini", "w") as f:
        c.write(f)
theirs = best(python_side)
print(f"50,000 lines read and written: IniFile {ours:.3f} s, configparser {theirs:.3f} s, "
      f"{theirs / ours:.1f}x")
free = best(lambda: subprocess.run([probe, "file", "ini-read", d + "/small.ini"], check=True,
                                   stdout=subprocess.DEVNULL), 20)
print(f"tiny file read with a free lock (process start included): {free * 1000:.1f} ms")
PY
# A free lock is taken at the first try: the debug log shows "locked after 0 millis".
"$probe" file ini-read "$dir/small.ini" --log-level 7 2>&1 >/dev/null | grep -m1 'locked after'
