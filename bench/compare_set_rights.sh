#!/bin/sh
# set_rights on a 200,000-file depot tree (SET_RIGHTS_BENCH_DIRS (200) directories of 1,000
# files) beside the tools, whole process against whole process, inside a private mount namespace
# (tmpfs trees, accounts only in an overlay over /etc). Run as root.
#  - first run: `vemo-probe set-rights` on a tree of 0755 files owned by root beside one shell
#    running `chmod -R 0770` and `chown -R` over it (each run starts from that tree again);
#  - nothing to change: `vemo-probe set-rights` again beside `find -printf ""`, the bare walk.
# Pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS). After
# every run the modes and owners of every 97th file are checked: set_rights leaves the same
# state every time (and not the state it started from), the tools leave 0770 and their owner,
# and the walk changes nothing.
# Usage: bench/compare_set_rights.sh [BUILD_DIR]   (default build-rel)
set -eu
build=$(cd "${1:-build-rel}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
exec unshare -m sh -eu -c '
mount --make-rprivate / 2>/dev/null || true
ns=$(mktemp -d)
mount -t tmpfs tmpfs "$ns"
mkdir -p "$ns/up" "$ns/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ns/up,workdir=$ns/work" /etc
mkdir -p /etc/vemo /var/lib/vemo
mount -t tmpfs tmpfs /etc/vemo
mount -t tmpfs tmpfs /var/lib/vemo
groupadd vemoadmin; groupadd --system vemofileadmins
useradd -g vemofileadmins -s /bin/false --system vemoconfd
useradd -g vemofileadmins -d /var/lib/vemo -s /bin/false --system wardmin
printf "[groups]\nadmingroup = \"vemoadmin\"\nfileadmingroup = \"vemofileadmins\"\n" > /etc/vemo/vemo.conf
exec /usr/bin/python3 - "$@" <<"PY"
import grp, os, pwd, subprocess, sys
sys.path.insert(0, os.path.join(sys.argv[2], "lib"))
import pairs

probe = os.path.join(sys.argv[1], "bin", "vemo-probe")
base = "/var/lib/vemo"
ndirs = int(os.environ.get("SET_RIGHTS_BENCH_DIRS", "200"))
for d in range(ndirs):
    sub = f"{base}/depot/product{d:03}/files"
    os.makedirs(sub)
    for f in range(1000):
        p = f"{sub}/file{f:04}.bin"
        with open(p, "wb") as fh:
            fh.write(b"x")
files = sorted(os.path.join(r, f) for r, _, fs in os.walk(base) for f in fs)
sample = files[::97]
print(f"files: {len(files)}")


def state():
    return [(os.lstat(p).st_mode, os.lstat(p).st_uid, os.lstat(p).st_gid) for p in sample]


def reset():
    subprocess.run(["chmod", "-R", "0755", base + "/depot"], check=True)
    subprocess.run(["chown", "-R", "root:root", base], check=True)


reset()
start_state = state()
ours_state = []


def ours_check(_out):
    now = state()
    if now == start_state:
        raise SystemExit("set_rights changed nothing")
    if not ours_state:
        ours_state.append(now)
    elif now != ours_state[0]:
        raise SystemExit("set_rights left another state than before")


uid, gid = pwd.getpwnam("vemoconfd").pw_uid, grp.getgrnam("vemofileadmins").gr_gid


def tools_check(_out):
    if any((m & 0o7777, u, g) != (0o770, uid, gid) for m, u, g in state()):
        raise SystemExit("chmod and chown left another state")


pairs.compare(
    "first run",
    pairs.Side("vemo-probe set-rights", [probe, "set-rights", base], prepare=reset,
               check=ours_check),
    pairs.Side("chmod -R + chown -R",
               ["sh", "-c", f"chmod -R 0770 {base} && chown -R vemoconfd:vemofileadmins {base}"],
               prepare=reset, check=tools_check))

reset()
subprocess.run([probe, "set-rights", base], check=True, stdout=subprocess.DEVNULL)
settled = state()


def unchanged(_out):
    if state() != settled:
        raise SystemExit("the tree changed")


def walked(out):
    unchanged(out)
    if out.strip():
        raise SystemExit(f"the walk printed {out[:200]!r}")


pairs.compare(
    "nothing to change",
    pairs.Side("vemo-probe set-rights", [probe, "set-rights", base], check=unchanged),
    pairs.Side("find -printf \"\"", ["find", base, "-printf", ""], check=walked))
PY
' sh "$build" "$here"
