#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and builds.
# Safe to run again: nothing is reinstalled, and the build only redoes what changed.
set -euo pipefail
case $0 in */*) cd "${0%/*}" ;; esac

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
[ "$EUID" -eq 0 ] || sudo="sudo"

# A copy of packages.txt as it was when the last check found nothing missing. The same list
# again, with dpkg's database unchanged since (dpkg replaces it on every installation and
# removal), gives the same answer without asking dpkg, which cost a good part of a later
# ./run.sh. Shell built-ins only: on a loaded machine every process started costs.
PACKAGES_STAMP=$BUILD_DIR/.packages-checked
DPKG_STATUS=/var/lib/dpkg/status
packages_unchanged() {
  local wanted="" checked=""
  [ -f "$PACKAGES_STAMP" ] && [ "$PACKAGES_STAMP" -nt "$DPKG_STATUS" ] || return 1
  IFS= read -r -d '' wanted <packages.txt || true
  IFS= read -r -d '' checked <"$PACKAGES_STAMP" || true
  [ "$wanted" = "$checked" ]
}

install_packages() {
  local missing
  ! packages_unchanged || return 0
  missing=$(missing_packages)
  if [ -z "$missing" ]; then
    mkdir -p "$BUILD_DIR"
    cp packages.txt "$PACKAGES_STAMP.new"
    mv -f "$PACKAGES_STAMP.new" "$PACKAGES_STAMP"
  else
    # shellcheck disable=SC2086  # one package name per word
    echo "setup: installing" $missing
    $sudo apt-get update
    # shellcheck disable=SC2086
    with_service_starts_refused $sudo env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y --no-install-recommends $missing
  fi
}

configured_build_type() {
  sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true
}

# CMAKE_BUILD_TYPE picks the profile: RelWithDebInfo (default, -O2 as shipped) or Test (the light
# profile CI builds: unoptimised, no debug information, no benchmarks). Given on a configured
# tree, it switches the profile; the profile the tree already has configures nothing again (CI
# exports it for every stage, and test.sh's set-up repeated the configure and its warnings).
configure() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo}
  elif [ -n "${CMAKE_BUILD_TYPE:-}" ] && [ "$CMAKE_BUILD_TYPE" != "$(configured_build_type)" ]; then
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$CMAKE_BUILD_TYPE"
  fi
}

# Before anything else ninja asks cmake whether the configuration is current, and cmake lists
# every globbed source folder again to find a file added or removed: a quarter of a second of CPU
# on each later ./run.sh with nothing to build. Adding or removing a file changes its folder's
# modification time, and a changed input of the configuration changes its own. So after a full
# check the folders of the source tree and the configuration's inputs (as build.ninja names
# them) are written down; when none of them changed since that check began, ninja runs on a
# manifest that only includes the build's, which it does not try to regenerate, and every source
# is still checked as usual. A new folder changes its parent; anything else takes the full check.
FULL_CHECK_STAMP=$BUILD_DIR/.full-check
FULL_CHECK_INPUTS=$BUILD_DIR/.full-check-inputs
NO_REGEN_MANIFEST=$BUILD_DIR/.no-regen.ninja

# Shell built-ins only: on a loaded machine every program started costs tens of milliseconds.
configuration_unchanged() {
  local f inputs
  [ -f "$FULL_CHECK_STAMP" ] && [ -f "$FULL_CHECK_INPUTS" ] &&
    [ ! "$BUILD_DIR/build.ninja" -nt "$FULL_CHECK_INPUTS" ] || return 1
  mapfile -t inputs <"$FULL_CHECK_INPUTS"
  for f in "${inputs[@]}"; do
    [[ -e $f && ! $f -nt $FULL_CHECK_STAMP ]] || return 1
  done
}

record_full_check_inputs() {
  local line words f prune=./${BUILD_DIR#./}
  line=$(grep -m1 '^build build\.ninja: RERUN_CMAKE ' "$BUILD_DIR/build.ninja") || return 0
  # Escaped names (blanks, colons) are rare enough to always take the full check.
  case $line in *'$'*) return 0 ;; esac
  read -r -a words <<<"${line#*RERUN_CMAKE }"
  case $BUILD_DIR in /*) prune=./build ;; esac
  {
    for f in "${words[@]}"; do
      case $f in "|") ;; /*) printf '%s\n' "$f" ;; *) printf '%s\n' "$BUILD_DIR/$f" ;; esac
    done
    find . \( -path ./.git -o -path ./.cache -o -path "$prune" \) -prune -o -type d -print
  } >"$FULL_CHECK_INPUTS.new"
  mv -f "$FULL_CHECK_INPUTS.new" "$FULL_CHECK_INPUTS"
}

# Quiet when there is nothing to do: ninja says it found no work (and that it checked the
# globbed source folders), lines on every run that only hide what matters. A loop of the shell's
# own rather than grep, again for the cost of a program started.
quiet_ninja() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
    'ninja: no work to do.' | *'] Re-checking globbed directories...') ;;
    *) printf '%s\n' "$line" ;;
    esac
  done
}

# build [TARGET]
# CMAKE_BUILD_PARALLEL_LEVEL caps the parallel jobs of every build: cmake --build reads it
# itself, and ninja run directly is given it, or a later build would take every core again.
build() {
  if configuration_unchanged; then
    [ -f "$NO_REGEN_MANIFEST" ] || printf 'include build.ninja\n' >"$NO_REGEN_MANIFEST"
    local jobs=()
    [ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] || jobs=(-j "$CMAKE_BUILD_PARALLEL_LEVEL")
    (cd "$BUILD_DIR" && exec ninja -f "${NO_REGEN_MANIFEST##*/}" "${jobs[@]}" "$@") | quiet_ninja
    return
  fi
  # Taken before the check, so that a change made while it runs is seen by the next one.
  : >"$FULL_CHECK_STAMP.new"
  cmake --build "$BUILD_DIR" ${1:+--target "$1"} | quiet_ninja
  mv -f "$FULL_CHECK_STAMP.new" "$FULL_CHECK_STAMP"
  record_full_check_inputs
}

case "${1:-all}" in
  install) install_packages ;;
  configure) configure ;;
  build) build ;;
  all) install_packages; configure; build ;;
  # What ./run.sh runs (the target vemo_run): no test program, fuzz replay or benchmark.
  run) install_packages; configure; build vemo_run ;;
  *) echo "usage: $0 [install|configure|build|all|run]" >&2; exit 2 ;;
esac
