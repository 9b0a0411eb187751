#!/bin/sh
# set_rights on a 200,000-file depot tree (first run, then a run with nothing to change) beside
# chmod -R plus chown -R and a bare find walk, inside a private mount namespace (tmpfs trees,
# accounts only in an overlay over /etc). Run as root.
# Usage: bench/compare_set_rights.sh [BUILD_DIR]
set -eu
build=$(cd "${1:-build}" && pwd)
exec unshare -m sh -eu -c '
probe=$1/bin/vemo-probe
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
/usr/bin/python3 - <<PY
import os
base = "/var/lib/vemo/depot"
for d in range(200):
    sub = f"{base}/product{d:03}/files"
    os.makedirs(sub)
    for f in range(1000):
        p = f"{sub}/file{f:04}.bin"
        with open(p, "wb") as fh:
            fh.write(b"x")
        os.chmod(p, 0o755)
PY
t() {  # label, command...
  label=$1; shift
  s=$(date +%s.%N); "$@"; e=$(date +%s.%N)
  /usr/bin/python3 -c "import sys; print(f\"{sys.argv[1]:<34} {float(sys.argv[3]) - float(sys.argv[2]):7.3f} s\")" "$label" "$s" "$e"
}
echo "files: $(find /var/lib/vemo/depot -type f | wc -l)"
t "set_rights, first run" "$probe" set-rights /var/lib/vemo
t "set_rights, nothing to change" "$probe" set-rights /var/lib/vemo
t "find -printf \"\"" find /var/lib/vemo -printf ""
chmod -R 755 /var/lib/vemo/depot; chown -R root:root /var/lib/vemo
t "chmod -R (one mode)" chmod -R 0770 /var/lib/vemo
t "chown -R" chown -R vemoconfd:vemofileadmins /var/lib/vemo
' sh "$build"
