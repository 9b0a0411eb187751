#!/bin/sh
# Drives `setup.sh install` against a packages.txt of its own, with a dpkg-query and an apt-get
# that only record what they are asked, in a private mount namespace whose /usr/sbin is a
# throw-away layer (the host's policy-rc.d is never touched).
#   setup_install_ns.sh <setup.sh>
# Checks: one dpkg-query for the whole list; only the packages not installed are installed
# (unknown names count as missing); while apt-get runs, /usr/sbin/policy-rc.d refuses every
# service start (101); afterwards a policy that was there is back byte for byte, and none is left
# where there was none, also when apt-get fails; nothing is printed and apt-get is not called
# when everything is installed; once a check found nothing missing, dpkg is not asked again until
# packages.txt or dpkg's database changes, and a changed list installs what it lacks.
# Prints "ok" on success; any failed check ends with a non-zero status and its reason.
set -eu
setup=$1
exec unshare -m sh -eu -c '
mount --make-rprivate /
# Scratch space that ends with the namespace: a tmpfs of its own on /dev/shm.
mount -t tmpfs tmpfs /dev/shm
layer=/dev/shm
mkdir "$layer/upper" "$layer/work"
mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir="$layer/upper",workdir="$layer/work" /usr/sbin
# The database of dpkg as well, so that it can be seen to change.
mkdir "$layer/dpkg-upper" "$layer/dpkg-work"
mount -t overlay overlay \
  -o lowerdir=/var/lib/dpkg,upperdir="$layer/dpkg-upper",workdir="$layer/dpkg-work" /var/lib/dpkg
exec sh -eu -s "$@"' sh "$setup" <<'CHECKS'
setup=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree" "$work/bin"
cp "$setup" "$work/tree/setup.sh"
printf '# comment\npkg-installed\n\npkg-absent   # trailing words are ignored\npkg-unknown\n' \
  >"$work/tree/packages.txt"

cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
echo call >>"$FAKE_LOG/dpkg-query"
# Both the abbreviated status and the long one, whichever the format asks for.
case "$*" in
*Status-Abbrev*) installed=ii unknown=un ;;
*) installed="install ok installed" unknown="unknown ok not-installed" ;;
esac
status=0
for p in "$@"; do
  case "$p" in
  -*) continue ;;
  *) if [ -n "${ALL_INSTALLED:-}" ]; then echo "$installed  $p"; continue; fi ;;
  esac
  case "$p" in
  pkg-unknown) echo "dpkg-query: no packages found matching $p" >&2; status=1 ;;
  pkg-absent) echo "$unknown  $p" ;;
  *) echo "$installed  $p" ;;
  esac
done
exit $status
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "$*" >>"$FAKE_LOG/apt-get"
if [ "$1" = install ]; then
  status=0
  /usr/sbin/policy-rc.d apache2 start || status=$?
  echo "$status $DEBIAN_FRONTEND" >"$FAKE_LOG/policy-during"
  [ -z "${APT_FAILS:-}" ] || exit 100
fi
EOF
chmod 755 "$work/bin/dpkg-query" "$work/bin/apt-get"
export PATH="$work/bin:$PATH"

run_setup() {
  rm -rf "$work/log"; mkdir "$work/log"
  status=0
  FAKE_LOG="$work/log" "$work/tree/setup.sh" install >"$work/out" 2>&1 || status=$?
  if [ "${QUERIES:-1}" -eq 0 ]; then
    [ ! -e "$work/log/dpkg-query" ] || fail "dpkg-query called with an unchanged list and database"
  else
    [ "$(wc -l <"$work/log/dpkg-query")" -eq 1 ] || fail "dpkg-query called more than once: $(cat "$work/log/dpkg-query")"
  fi
}

# A policy of the host's own, restored exactly.
printf '#!/bin/sh\n# the host says\nexit 0\n' >/usr/sbin/policy-rc.d
chmod 750 /usr/sbin/policy-rc.d
cp -a /usr/sbin/policy-rc.d "$work/host-policy"
run_setup
[ "$status" -eq 0 ] || fail "setup.sh install failed: $(cat "$work/out")"
grep -qx 'install -y --no-install-recommends pkg-absent pkg-unknown' "$work/log/apt-get" ||
  fail "installed other than the missing packages: $(cat "$work/log/apt-get")"
grep -qx 'update' "$work/log/apt-get" || fail "no apt-get update"
[ "$(cat "$work/log/policy-during")" = "101 noninteractive" ] ||
  fail "during the install the policy said: $(cat "$work/log/policy-during")"
cmp -s /usr/sbin/policy-rc.d "$work/host-policy" || fail "the host's policy was not restored"
[ "$(stat -c %a /usr/sbin/policy-rc.d)" = 750 ] || fail "the host's policy lost its mode"
grep -q pkg-absent "$work/out" || fail "the installed packages were not named"

# No policy before, a failing install: still none after, and the failure is reported.
rm /usr/sbin/policy-rc.d
APT_FAILS=1 run_setup
[ "$status" -ne 0 ] || fail "a failed apt-get install went unreported"
[ "$(cut -d' ' -f1 "$work/log/policy-during")" = 101 ] || fail "no refusing policy during the install"
[ ! -e /usr/sbin/policy-rc.d ] || fail "a policy was left behind: $(cat /usr/sbin/policy-rc.d)"
[ -z "$(ls -A /usr/sbin | grep vemo)" ] || fail "a temporary file was left in /usr/sbin"

# Everything installed: no apt-get, no output.
ALL_INSTALLED=1 run_setup
[ "$status" -eq 0 ] || fail "setup.sh install failed with nothing to install: $(cat "$work/out")"
[ ! -e "$work/log/apt-get" ] || fail "apt-get called with nothing missing: $(cat "$work/log/apt-get")"
[ ! -s "$work/out" ] || fail "output with nothing to install: $(cat "$work/out")"

# The same list and database again: dpkg is not asked (whatever it would say now).
QUERIES=0 run_setup
[ "$status" -eq 0 ] && [ ! -s "$work/out" ] || fail "an unchanged list: $(cat "$work/out")"
[ ! -e "$work/log/apt-get" ] || fail "apt-get called with an unchanged list"
# A package removed by hand changes dpkg's database: asked again, and the missing one installed.
touch /var/lib/dpkg/status
run_setup
grep -qx 'install -y --no-install-recommends pkg-absent pkg-unknown' "$work/log/apt-get" ||
  fail "a changed database was not checked: $(cat "$work/out")"
ALL_INSTALLED=1 run_setup
QUERIES=0 run_setup
# A package added to the list: asked again, and what is missing installed.
printf 'pkg-installed\npkg-absent\n' >"$work/tree/packages.txt"
run_setup
[ "$status" -eq 0 ] || fail "setup.sh install failed after the list changed: $(cat "$work/out")"
grep -qx 'install -y --no-install-recommends pkg-absent' "$work/log/apt-get" ||
  fail "a changed list did not install what it lacks: $(cat "$work/log/apt-get" 2>&1)"
echo ok
CHECKS
