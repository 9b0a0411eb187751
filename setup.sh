#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and builds.
# Safe to run again: nothing is reinstalled, and the build only redoes what changed.
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${VEMO_BUILD_DIR:-build}

# The packages of packages.txt that are not installed, one per line, from one dpkg-query for the
# whole list (one call per package cost seconds on every run).
missing_packages() {
  local wanted
  wanted=$(grep -v '^\s*#' packages.txt | awk 'NF {print $1}' | sort -u)
  # A package dpkg has never heard of is missing too: it is left out of the listing (and named on
  # stderr, which says nothing here), so compare against what is listed as installed.
  comm -23 <(printf '%s\n' "$wanted") \
    <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $wanted 2>/dev/null |
      awk 'substr($1, 2, 1) == "i" {print $2}' | sort -u)
}

# Runs the command with every service start refused (invoke-rc.d asks /usr/sbin/policy-rc.d, and
# 101 means "not allowed"), so that installing a server package (apache2, tinyproxy, nginx) leaves
# the host's ports and running services as they were. A policy already in place is put back
# afterwards, byte for byte, also when the command fails or the script is interrupted.
with_service_starts_refused() {
  local policy=/usr/sbin/policy-rc.d
  local saved
  saved=$($sudo mktemp -d)
  if [ -e "$policy" ] || [ -L "$policy" ]; then
    $sudo cp -a "$policy" "$saved/policy-rc.d"
  fi
  # shellcheck disable=SC2064  # the paths are fixed now, on purpose
  trap "restore_policy '$policy' '$saved'" EXIT INT TERM
  printf '#!/bin/sh\n# Written by vemo setup.sh for a package installation; removed after it.\nexit 101\n' |
    $sudo tee "$policy.vemo-new" >/dev/null
  $sudo chmod 755 "$policy.vemo-new"
  $sudo mv -f "$policy.vemo-new" "$policy"
  local status=0
  "$@" || status=$?
  restore_policy "$policy" "$saved"
  trap - EXIT INT TERM
  return $status
}

restore_policy() {
  local policy=$1 saved=$2
  if [ -e "$saved/policy-rc.d" ] || [ -L "$saved/policy-rc.d" ]; then
    $sudo mv -f "$saved/policy-rc.d" "$policy"
  else
    $sudo rm -f "$policy"
  fi
  $sudo rm -rf "$saved"
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

install_packages() {
  local missing
  missing=$(missing_packages)
  if [ -n "$missing" ]; then
    # shellcheck disable=SC2086  # one package name per word
    echo "setup: installing" $missing
    $sudo apt-get update
    # shellcheck disable=SC2086
    with_service_starts_refused $sudo env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y --no-install-recommends $missing
  fi
}

# CMAKE_BUILD_TYPE picks the profile: RelWithDebInfo (default, -O2 as shipped) or Test (the light
# profile CI builds: unoptimised, no debug information, no benchmarks). Given on a configured
# tree, it switches the profile.
configure() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo}
  elif [ -n "${CMAKE_BUILD_TYPE:-}" ]; then
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$CMAKE_BUILD_TYPE"
  fi
}

# Quiet when there is nothing to do: ninja still checks the globbed source folders and says it
# found no work, two lines on every run that only hide what matters.
build() {
  cmake --build "$BUILD_DIR" "$@" |
    { grep --line-buffered -v -e '^ninja: no work to do\.$' -e '\] Re-checking globbed directories\.\.\.$' || true; }
}

case "${1:-all}" in
  install) install_packages ;;
  configure) configure ;;
  build) build ;;
  all) install_packages; configure; build ;;
  # What ./run.sh runs (the target vemo_run): no test program, fuzz replay or benchmark.
  run) install_packages; configure; build --target vemo_run ;;
  *) echo "usage: $0 [install|configure|build|all|run]" >&2; exit 2 ;;
esac
