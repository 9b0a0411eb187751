#!/bin/sh
# A store on a small tmpfs that fills up, inside a private mount namespace: three clients with a
# product state each are stored, the tmpfs is filled to the last page, updates of every client
# are tried (and refused), the store is copied out as it then stands, the space is freed and one
# more update goes through, and everything is read back.
# Usage: $0 <vemo-probe> File|SQLite <hwaudit fixture dir> <out dir>
# Writes into <out dir>: setup.out, full.out, again.out, read-hosts.out, read-states.out (the
# probe's answer lines), before/ and after/ (the store before the disk filled and after the
# refused updates) and left.ls (what the store's folders hold at the end).
set -eu
exec unshare -m sh -eu -c '
probe=$1 module=$2 hwaudit=$3 out=$4
mount --make-rprivate / 2>/dev/null || true
# Scratch space that ends with the namespace: a tmpfs of its own on /dev/shm.
mount -t tmpfs tmpfs /dev/shm
d=/dev/shm/store
mkdir "$d"
mount -t tmpfs -o size=1m,mode=0755 tmpfs "$d"
export VEMO_HOST_ID=srv.test.local
audit="\"auditHardwareConfigFile\":\"$hwaudit/vemohwaudit.conf\",\"auditHardwareConfigLocalesDir\":\"$hwaudit/locales\""
if [ "$module" = File ]; then
  config="{\"baseDir\":\"$d/config\",\"hostKeyFile\":\"$d/pckeys\",\"fileUserName\":\"$(id -un)\",\"fileGroupName\":\"$(id -gn)\",$audit}"
else
  mkdir "$d/config"
  config="{\"database\":\"$d/config/vemo.db\",$audit}"
fi
run() { "$probe" backend script --module "$module" --config "$config" >"$out/$1.out"; }
state() {
  echo "{\"method\":\"productOnClient_$1\",\"params\":[{\"type\":\"ProductOnClient\",\"productId\":\"p1\",\"productType\":\"LocalbootProduct\",\"clientId\":\"$2\",\"installationStatus\":\"not_installed\",\"actionRequest\":\"$3\"}]}"
}
{
  echo "{\"method\":\"backend_createBase\"}"
  for c in c1 c2 c3; do
    echo "{\"method\":\"host_insertObject\",\"params\":[{\"type\":\"VemoClient\",\"id\":\"$c.test.local\",\"description\":\"first $c\"}]}"
    state insertObject $c.test.local setup
  done
} | run setup
cp -a "$d/config" "$out/before"
dd if=/dev/zero of="$d/fill" bs=4096 2>/dev/null || true
{
  for c in c1 c2 c3; do
    state updateObject $c.test.local uninstall
    echo "{\"method\":\"host_updateObject\",\"params\":[{\"type\":\"VemoClient\",\"id\":\"$c.test.local\",\"description\":\"second $c\"}]}"
  done
} | run full
cp -a "$d/config" "$out/after"
rm "$d/fill"
state updateObject c1.test.local once | run again
echo "{\"method\":\"host_getObjects\",\"params\":[[\"id\",\"description\"]]}" | run read-hosts
echo "{\"method\":\"productOnClient_getObjects\",\"params\":[[\"clientId\",\"actionRequest\"]]}" | run read-states
ls -a "$d/config" "$d/config/clients" 2>/dev/null >"$out/left.ls" || ls -a "$d/config" >"$out/left.ls"
' sh "$@"
