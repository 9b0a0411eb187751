#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and builds.
# Safe to run again: nothing is reinstalled, and the build only redoes what changed.
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${VEMO_BUILD_DIR:-build}

install_packages() {
  local wanted missing=()
  wanted=$(grep -v '^\s*#' packages.txt | awk 'NF {print $1}')
  for p in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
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

build() {
  cmake --build "$BUILD_DIR"
}

case "${1:-all}" in
  install) install_packages ;;
  configure) configure ;;
  build) build ;;
  all) install_packages; configure; build ;;
  *) echo "usage: $0 [install|configure|build|all]" >&2; exit 2 ;;
esac
