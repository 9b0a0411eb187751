#!/usr/bin/env bash
# Reading and writing a 50,000-line INI file through the management library's IniFile (the
# probe's `file ini-rewrite`) beside Python's configparser doing the same (Debian's python3 running
# a script), whole process against whole process, process starts counted on both sides; and the
# cost of taking a free lock (`file ini-read` of a tiny file, whole process, against Python
# reading the same file with configparser). Pairs, pinning and figures by bench/lib/pairs.py
# (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS). Each side's written file is parsed back by configparser and
# must hold every section and key of the input with its value.
# Usage: bench/compare_ini.sh [BUILD_DIR]   (default build-rel)
set -euo pipefail
build=$(cd "${1:-build-rel}" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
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
cat > "$dir/configparser_rewrite.py" <<'PY'
import configparser, sys
c = configparser.ConfigParser(interpolation=None, inline_comment_prefixes=(";",))
c.read(sys.argv[1], encoding="utf-8")
with open(sys.argv[2], "w") as f:
    c.write(f)
PY
cat > "$dir/configparser_read.py" <<'PY'
import configparser, json, sys
c = configparser.ConfigParser(interpolation=None, inline_comment_prefixes=(";",))
c.read(sys.argv[1], encoding="utf-8")
print(json.dumps({s: dict(c.items(s)) for s in c.sections()}))
PY
/usr/bin/python3 - "$bench" "$probe" "$dir" <<'PY'
import configparser, json, os, sys
sys.path.insert(0, os.path.join(sys.argv[1], "lib"))
import pairs
probe, d = sys.argv[2], sys.argv[3]


def content(path):
    c = configparser.ConfigParser(interpolation=None, inline_comment_prefixes=(";",))
    c.read(path, encoding="utf-8")
    return {s: dict(c.items(s)) for s in c.sections()}


want = content(d + "/big.ini")


def written(path):
    def check(_out):
        if content(path) != want:
            raise SystemExit(f"{path} does not hold what was read")
    return check


pairs.compare("50,000 lines read and written",
              pairs.Side("IniFile (vemo-probe)",
                         [probe, "file", "ini-rewrite", d + "/big.ini", d + "/out.ini"],
                         check=written(d + "/out.ini")),
              pairs.Side("configparser (python3)",
                         ["/usr/bin/python3", d + "/configparser_rewrite.py", d + "/big.ini",
                          d + "/py.ini"], check=written(d + "/py.ini")))
print("  goal: 2x")
small = {"a": {"k": "v"}}


def same_small(out):
    if json.loads(out) != small:
        raise SystemExit(f"tiny file read as {out!r}")


pairs.compare("tiny file read, a free lock taken (process start included)",
              pairs.Side("IniFile (vemo-probe)", [probe, "file", "ini-read", d + "/small.ini"],
                         check=same_small),
              pairs.Side("configparser (python3)",
                         ["/usr/bin/python3", d + "/configparser_read.py", d + "/small.ini"],
                         check=same_small), unit=(1000.0, " ms"))
PY
# A free lock is taken at the first try: the debug log shows "locked after 0 millis".
"$probe" file ini-read "$dir/small.ini" --log-level 7 2>&1 >/dev/null | grep -m1 'locked after'
