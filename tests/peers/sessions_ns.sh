#!/bin/sh
# User sessions inside a private mount namespace: login records written with Python's struct
# into a private /run/utmp, login processes started here with their own environments, the session
# user created, where the host lacks it, only in an overlay over /etc. Usage: $0 <vemo-probe>
set -eu
exec unshare -m sh -eu -c '
probe=$1
mount --make-rprivate / 2>/dev/null || true
# Scratch space that ends with the namespace: a tmpfs of its own on /dev/shm.
mount -t tmpfs tmpfs /dev/shm
ns=/dev/shm
cd "$ns"
mkdir -p "$ns/up" "$ns/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ns/up,workdir=$ns/work" /etc
mount -t tmpfs tmpfs /run
getent passwd sessuser > /dev/null || useradd -m -d "$ns/home" -s /bin/sh sessuser
env -i DISPLAY=:5 LD_PRELOAD=libc.so.6 GCONV_PATH=/tmp HOME=/root PATH=/usr/bin:/bin sleep 300 &
x=$!
env -i TERM=xterm PATH=/usr/bin:/bin sleep 300 &
p=$!
trap "kill $x $p" EXIT
# Their environments are read from /proc: only once env has become sleep do they hold the ones
# given above, not those of this shell.
for login in $x $p; do
  until [ "$(cat /proc/$login/comm 2>/dev/null)" = sleep ]; do
    kill -0 $login
    sleep 0.01
  done
done
/usr/bin/python3 - "$x" "$p" <<PY
import struct, sys
def rec(pid, line, user, sec):
    return struct.pack("<h2xi32s4s32s256shhiii4i20s", 7, pid, line.encode(), b"", user.encode(),
                       b"", 0, 0, 0, sec, 0, 0, 0, 0, 0, b"")
with open("/run/utmp", "wb") as f:
    f.write(struct.pack("<h2xi32s4s32s256shhiii4i20s", 2, 0, b"~", b"", b"reboot", b"", 0, 0, 0, 1, 0, 0, 0, 0, 0, b""))
    f.write(rec(int(sys.argv[1]), "tty1", "sessuser", 1700000000))
    f.write(rec(int(sys.argv[2]), "pts/3", "sessuser", 1700000100))
    f.write(rec(int(sys.argv[2]), "pts/4", "someone", 1700000200))
PY
"$probe" user-sessions > all
"$probe" user-sessions --user sessuser --type pts > pts
"$probe" run-in-session :5 -- /usr/bin/env > plain
"$probe" run-in-session :5 --impersonate -- /usr/bin/id -un > imp
"$probe" run-in-session pts/3 --shell -- "echo \$TERM-\$0" > shell
if "$probe" run-in-session :9 -- /bin/true 2> err; then echo "unknown session accepted"; exit 1; fi
/usr/bin/python3 - "$x" "$p" <<PY
import json, sys
x, p = int(sys.argv[1]), int(sys.argv[2])
all_ = [json.loads(l) for l in open("all")]
assert all_ == [
    {"id": ":5", "type": "x11", "terminal": ":5", "username": "sessuser", "login_pid": x, "started": 1700000000.0},
    {"id": "pts/3", "type": "pts", "terminal": "pts/3", "username": "sessuser", "login_pid": p, "started": 1700000100.0},
    {"id": "pts/4", "type": "pts", "terminal": "pts/4", "username": "someone", "login_pid": p, "started": 1700000200.0},
], all_
pts = [json.loads(l) for l in open("pts")]
assert [s["id"] for s in pts] == ["pts/3"], pts
plain = json.loads(open("plain").read())
assert plain["returncode"] == 0, plain
env = dict(l.split("=", 1) for l in plain["stdout"].splitlines())
assert env.get("DISPLAY") == ":5", env
assert not any(k.startswith("LD_") or k == "GCONV_PATH" for k in env), env
imp = json.loads(open("imp").read())
assert imp["stdout"] == "sessuser\n", imp
shell = json.loads(open("shell").read())
assert shell["stdout"] == "xterm-/bin/sh\n", shell
PY
grep -q "ValueError: Session :9 not found" err
echo ok
' sh "$1"
