#!/bin/sh
# Upgrades an older /etc/vemo/vemo.conf inside a private mount namespace (overlay over /etc,
# tmpfs on /etc/vemo) and checks the result with Python's tomllib. Usage: $0 <vemo-probe>
set -eu
probe=$1
exec unshare -m sh -eu -c '
probe=$1
mount --make-rprivate / 2>/dev/null || true
# Scratch space that ends with the namespace: a tmpfs of its own on /dev/shm.
mount -t tmpfs tmpfs /dev/shm
ns=/dev/shm
mkdir "$ns/up" "$ns/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ns/up,workdir=$ns/work" /etc
mkdir -p /etc/vemo
mount -t tmpfs tmpfs /etc/vemo
umask 022
printf "[groups]\nadmingroup = MyAdmins\n\n[packages]\nuse_pigz = False\n" > /etc/vemo/vemo.conf
chmod 600 /etc/vemo/vemo.conf
"$probe" config-upgrade /etc/vemo/vemo.conf > /dev/null
/usr/bin/python3 - <<PY
import tomllib
d = tomllib.load(open("/etc/vemo/vemo.conf", "rb"))
assert d["groups"]["admingroup"] == "MyAdmins", d
assert d["packages"]["use_pigz"] is False, d
assert d["host"]["server-role"] == "configserver", d
assert d["host"]["id"], d
assert d["host"]["key"] == "", d
assert d["service"]["url"] == "https://localhost:4447", d
assert list(d["host"]) == ["server-role", "id", "key"], d
PY
test "$("$probe" config-get /etc/vemo/vemo.conf groups.admingroup)" = "\"myadmins\""
m1=$(stat -c %Y.%y /etc/vemo/vemo.conf)
"$probe" config-upgrade /etc/vemo/vemo.conf > /dev/null
m2=$(stat -c %Y.%y /etc/vemo/vemo.conf)
test "$m1" = "$m2"
test "$(stat -c %a /etc/vemo/vemo.conf)" = 600
# A missing file is created with the group mode, whatever the umask.
rm /etc/vemo/vemo.conf
"$probe" config-upgrade /etc/vemo/vemo.conf > /dev/null
test "$(stat -c %a /etc/vemo/vemo.conf)" = 660
echo ok
' sh "$probe"
