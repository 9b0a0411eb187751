#!/bin/sh
# Server file rights on a seeded tree inside a private mount namespace: overlays over /etc (the
# accounts that the host lacks are made only there) and /var/log, tmpfs over /etc/vemo and
# /var/lib/vemo. Checks owners, groups and modes with stat, that a second run moves no change
# time, that a link planted as id_rsa.pub leaves its target alone, and that a missing owner stops
# the run.
# Usage: $0 <vemo-probe>
set -eu
exec unshare -m sh -eu -c '
probe=$1
mount --make-rprivate / 2>/dev/null || true
# Scratch space that ends with the namespace: a tmpfs of its own on /dev/shm.
mount -t tmpfs tmpfs /dev/shm
ns=/dev/shm
for d in /etc /var/lib /var/log; do
  n=$ns/$(echo "$d" | tr / _)
  mkdir -p "$n/up" "$n/work"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$n/up,workdir=$n/work" "$d"
done
mkdir -p /etc/vemo /var/lib/vemo /var/log/vemo
mount -t tmpfs tmpfs /etc/vemo
mount -t tmpfs tmpfs /var/lib/vemo
# A server has these accounts already; elsewhere they are made in the layer.
getent group vemoadmin > /dev/null || groupadd vemoadmin
getent group vemofileadmins > /dev/null || groupadd --system vemofileadmins
getent passwd vemoconfd > /dev/null || useradd -g vemofileadmins -s /bin/false --system vemoconfd
getent passwd wardmin > /dev/null ||
  useradd -g vemofileadmins -d /var/lib/vemo -s /bin/false --system wardmin
umask 022
cat > /etc/vemo/vemo.conf <<CONF
[host]
server-role = "depotserver"
id = "depot.example.org"
key = "0123456789abcdef0123456789abcdef"

[service]
url = "https://localhost:4447"

[groups]
admingroup = "vemoadmin"
fileadmingroup = "vemofileadmins"

[depot_user]
username = "wardmin"
home = "/var/lib/vemo"
CONF
mkdir -p /etc/vemo/ssl /var/lib/vemo/depot/prod/sub /var/lib/vemo/repository /var/lib/vemo/.ssh
echo key > /etc/vemo/ssl/key.pem; chmod 644 /etc/vemo/ssl/key.pem
echo x > /var/lib/vemo/depot/prod/setup.sh; chmod 755 /var/lib/vemo/depot/prod/setup.sh
echo x > /var/lib/vemo/depot/prod/sub/data.txt; chmod 604 /var/lib/vemo/depot/prod/sub/data.txt
echo x > /var/lib/vemo/repository/prod.vemo; chmod 755 /var/lib/vemo/repository/prod.vemo
echo x > /var/lib/vemo/.ssh/other; chmod 666 /var/lib/vemo/.ssh/other
echo x > /var/lib/vemo/.ssh/id_rsa; chmod 600 /var/lib/vemo/.ssh/id_rsa
echo secret > /etc/target; chmod 600 /etc/target
ln -s /etc/target /var/lib/vemo/.ssh/id_rsa.pub
ln -s /etc /var/lib/vemo/depot/etc-link
"$probe" set-rights / --log-level 8 2> "$ns/log1"
expect() { got=$(stat -c "%U %G %a" "$1"); [ "$got" = "$2" ] || { echo "$1: $got, expected $2"; exit 1; }; }
expect /etc/vemo "vemoconfd vemoadmin 770"
expect /etc/vemo/vemo.conf "vemoconfd vemoadmin 660"
expect /etc/vemo/ssl "vemoconfd vemoadmin 750"
expect /etc/vemo/ssl/key.pem "root root 644"
expect /var/log/vemo "vemoconfd vemoadmin 770"
expect /var/lib/vemo "vemoconfd vemofileadmins 770"
expect /var/lib/vemo/depot "vemoconfd vemofileadmins 2770"
expect /var/lib/vemo/depot/prod "vemoconfd vemofileadmins 2770"
expect /var/lib/vemo/depot/prod/setup.sh "vemoconfd vemofileadmins 770"
expect /var/lib/vemo/depot/prod/sub/data.txt "vemoconfd vemofileadmins 660"
expect /var/lib/vemo/repository/prod.vemo "vemoconfd vemofileadmins 660"
expect /var/lib/vemo/.ssh "wardmin vemofileadmins 750"
expect /var/lib/vemo/.ssh/id_rsa "wardmin vemofileadmins 640"
expect /var/lib/vemo/.ssh/other "root root 666"
expect /etc/target "root root 600"
expect /etc "root root 755"
# The planted link itself is handed to the depot user, never its target.
[ "$(stat -c "%U" /var/lib/vemo/.ssh/id_rsa.pub)" = wardmin ]
grep -q "Setting rights recursively on .*/var/lib/vemo/depot" "$ns/log1"
grep -q "/var/lib/vemo/depot/prod/setup.sh: 755 != 770" "$ns/log1"
# A second run changes nothing and logs no change.
snap() { find /etc/vemo /var/lib/vemo /var/log/vemo /etc/target -printf "%C@ %M %u %g %p\n" | sort; }
snap > "$ns/before"
"$probe" set-rights / --log-level 8 2> "$ns/log2"
snap > "$ns/after"
cmp "$ns/before" "$ns/after"
! grep -q " != " "$ns/log2"
# One new file below a rule without its own rule gets its nearest parent rule.
echo x > /var/lib/vemo/new.txt; chmod 755 /var/lib/vemo/new.txt
"$probe" set-rights /var/lib/vemo/new.txt
expect /var/lib/vemo/new.txt "vemoconfd vemofileadmins 660"
# A missing owner stops the run as root with the look-up error. The account goes from the user
# database of the layer only: userdel would also act on the mail spool and processes of the host.
sed -i "/^wardmin:/d" /etc/passwd
! getent passwd wardmin > /dev/null
if "$probe" set-rights /var/lib/vemo/.ssh 2> "$ns/err"; then echo "missing user accepted"; exit 1; fi
grep -q "KeyError: getpwnam(): name not found: .wardmin." "$ns/err"
echo ok
' sh "$1"
