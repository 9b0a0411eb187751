#!/bin/sh
# Server set-up inside a private mount namespace (overlay over /etc, tmpfs over /etc/vemo): the
# accounts, absent from the layer at first, made by the real groupadd/useradd, checked with
# getent; a failing useradd stand-in; the vemoconfd query through stand-ins on PATH.
# Usage: $0 <vemo-probe>
set -eu
exec unshare -m sh -eu -c '
probe=$1
mount --make-rprivate / 2>/dev/null || true
# Scratch space that ends with the namespace: a tmpfs of its own on /dev/shm.
mount -t tmpfs tmpfs /dev/shm
ns=/dev/shm
cd "$ns"
mkdir -p "$ns/up" "$ns/work" "$ns/bin" "$ns/failbin"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ns/up,workdir=$ns/work" /etc
# The accounts this test makes start absent, whatever the host has: removed from the layer.
for f in passwd shadow group gshadow; do
  [ ! -f "/etc/$f" ] || sed -i -e "/^siteadmins:/d" -e "/^sitefiles:/d" -e "/^sitedepot:/d" "/etc/$f"
done
# /etc/vemo need not exist on the host: made in the layer.
mkdir -p /etc/vemo
mount -t tmpfs tmpfs /etc/vemo
cat > /etc/vemo/vemo.conf <<CONF
[groups]
admingroup = "siteadmins"
fileadmingroup = "sitefiles"

[depot_user]
username = "sitedepot"
home = "/srv/depot"
CONF
# A useradd that fails, for the error path.
printf "#!/bin/sh\necho \"useradd: cannot lock\" >&2\nexit 9\n" > "$ns/failbin/useradd"
chmod 755 "$ns/failbin/useradd"
if PATH="$ns/failbin:$PATH" "$probe" server setup-users 2> err; then echo "failure hidden"; exit 1; fi
grep -q "failed with exit status 9: useradd: cannot lock" err
getent group siteadmins > /dev/null
getent group sitefiles > /dev/null
! getent passwd sitedepot > /dev/null
groupdel siteadmins; groupdel sitefiles
PATH="$ns/failbin:$PATH" "$probe" server setup-users --ignore-errors --log-level 8 2> log
grep -q "cannot lock" log
groupdel siteadmins; groupdel sitefiles
# The real run.
"$probe" server setup-users --log-level 8 2> log
grep -q "Running command: \[.groupadd., .siteadmins.\]" log
grep -q "Running command: \[.groupadd., .--system., .sitefiles.\]" log
grep -q "Running command: \[.useradd., .-g., .sitefiles., .-d., ./srv/depot., .-s., ./bin/false., .--system., .sitedepot.\]" log
gid=$(getent group sitefiles | cut -d: -f3)
test "$gid" -lt 1000
test "$(getent group siteadmins | cut -d: -f3)" -ge 1000
test "$(getent passwd sitedepot | cut -d: -f4,6,7)" = "$gid:/srv/depot:/bin/false"
test ! -e /srv/depot
"$probe" server setup-users --log-level 8 2> log2
! grep -q "Running command" log2
# vemoconfd: missing (a server has its own on PATH: here only the empty directory is searched),
# failing, then answering.
test "$(PATH="$ns/bin" "$probe" server vemoconfd-config "{\"ssl_server_key\":\"\",\"other\":1}")" = "{\"ssl_server_key\":\"\",\"other\":1}"
PATH="$ns/bin:$PATH"
printf "#!/bin/sh\nexit 3\n" > "$ns/bin/vemoconfd"; chmod 755 "$ns/bin/vemoconfd"
test "$("$probe" server vemoconfd-config "{\"ssl_server_key\":\"\"}")" = "{\"ssl_server_key\":\"\"}"
cat > "$ns/bin/vemoconfd" <<SH
#!/bin/sh
test "\$*" = get-config || exit 2
echo "{\"ssl_server_key\":\"/k.pem\",\"ssl_server_cert\":\"/c.pem\",\"ssl_server_key_passphrase\":\"hush-hush\",\"admin_password\":\"open-sesame\"}"
SH
out=$("$probe" server vemoconfd-config "{\"ssl_server_key\":\"\",\"ssl_server_key_passphrase\":\"\",\"missing\":\"kept\"}" --log-level 8 2> log)
test "$out" = "{\"ssl_server_key\":\"/k.pem\",\"ssl_server_key_passphrase\":\"hush-hush\",\"missing\":\"kept\"}"
grep -q "config: " log
! grep -q "hush-hush" log
out=$("$probe" server vemoconfd-config --log-level 8 2> log)
echo "$out" | grep -q "open-sesame"
! grep -q "open-sesame" log
echo ok
' sh "$1"
