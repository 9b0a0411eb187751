#!/bin/sh
# tinyproxy with a hosts file of its own in a private mount namespace: the names in it resolve
# for the proxy only, as with a host that only a company's proxy can reach by name.
# Usage: $0 <hosts file> <tinyproxy arguments...>
set -eu
exec unshare -m sh -eu -c '
hosts=$1
shift
mount --make-rprivate / 2>/dev/null || true
mount --bind "$hosts" /etc/hosts
exec tinyproxy "$@"
' sh "$@"
