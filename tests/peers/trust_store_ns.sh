#!/bin/sh
# The Linux trust store in a private mount namespace (overlay over /etc, tmpfs over the anchor
# directory, a bundle of the local anchors only): CAs made by openssl, the bundle rebuilt by
# update-ca-certificates and checked by openssl verify. Usage: $0 <vemo-probe>
set -eu
exec unshare -m sh -eu -c '
probe=$1
mount --make-rprivate / 2>/dev/null || true
# Scratch space that ends with the namespace: a tmpfs of its own on /dev/shm.
mount -t tmpfs tmpfs /dev/shm
ns=/dev/shm
mkdir -p "$ns/up" "$ns/work" "$ns/pki"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ns/up,workdir=$ns/work" /etc
# update-ca-certificates runs the hooks of other packages; the one of the Java store writes its
# queue below /var/lib and runs the triggers of dpkg on the host: none of them runs here.
if [ -d /etc/ca-certificates/update.d ]; then mount -t tmpfs tmpfs /etc/ca-certificates/update.d; fi
anchors=/usr/local/share/ca-certificates
mount -t tmpfs tmpfs "$anchors"
# A bundle of the local anchors only: rebuilding the full one takes long on a busy machine.
: > /etc/ca-certificates.conf
mount -t tmpfs tmpfs /etc/ssl/certs
cd "$ns/pki"
ca() {  # <file stem> <common name>
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 \
    -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null
}
ca root "Example Root"
ca other "Other Root"
ca evil "..\/x"
openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=leaf.example.org 2>/dev/null
openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial -out leaf.pem -days 30 2>/dev/null
bundle=/etc/ssl/certs/ca-certificates.crt
if openssl verify -CAfile "$bundle" leaf.pem >/dev/null 2>&1; then echo "leaf trusted early"; exit 1; fi
"$probe" trust-store info | grep -q "\"custom_ca_certs_path\":\"$anchors\""
echo "not a certificate" > "$anchors/junk.crt"
"$probe" trust-store install root.pem --log-level 8 2> log
grep -q "Installing CA .Example Root. into system store ($anchors)" log
cmp root.pem "$anchors/Example_Root.crt"
openssl verify -CAfile "$bundle" leaf.pem | grep -q ": OK"
cp other.pem "$anchors/Other_Root.crt"
fp=$(openssl x509 -in root.pem -noout -fingerprint -sha1 | sed "s/.*=//; s/://g")
test "$("$probe" trust-store load "Example Root")" = "{\"subject\":\"Example Root\",\"sha1\":\"$fp\"}"
test -z "$("$probe" trust-store load "Nobody")"
lower=$(echo "$fp" | tr A-F a-f)
test "$("$probe" trust-store remove "Example Root" 0000000000000000000000000000000000000000)" = false
test -e "$anchors/Example_Root.crt"
test "$("$probe" trust-store remove "Example Root" "$lower")" = true
test ! -e "$anchors/Example_Root.crt"
test -e "$anchors/Other_Root.crt"
if openssl verify -CAfile "$bundle" leaf.pem >/dev/null 2>&1; then echo "leaf still trusted"; exit 1; fi
# Nothing to remove: false, and the bundle is not rebuilt.
m1=$(stat -c %Y.%Z "$bundle")
test "$("$probe" trust-store remove "Example Root")" = false
test "$(stat -c %Y.%Z "$bundle")" = "$m1"
# A name with slashes never leaves the anchor directory.
"$probe" trust-store install evil.pem
test -e "$anchors/.._x.crt"
test ! -e "/usr/local/share/x.crt"
test "$(ls -A "$anchors" | sort | tr "\n" " ")" = ".._x.crt Other_Root.crt junk.crt "
echo ok
' sh "$1"
