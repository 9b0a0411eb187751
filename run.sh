#!/usr/bin/env bash
# Installs what is missing, builds, then runs the agent. Without arguments: `vemo-agent run`
# against a working directory under the build tree (var dir build/run/var with its
# configuration file config/system.toml, made from the shipped template on first use), so the
# agent starts on its embedded defaults and needs no outside service. Arguments replace the
# command: `./run.sh --version`, `./run.sh -l 7 self command-tree`.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh >&2
BUILD_DIR=${VEMO_BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac
VAR_DIR="$BUILD_DIR/run/var"
CONFIG="$VAR_DIR/config/system.toml"
if [ ! -f "$CONFIG" ]; then
  mkdir -p "$(dirname "$CONFIG")"
  cp "$BUILD_DIR/bin/vemoagent_data/common/system.toml" "$CONFIG"
fi
if [ $# -eq 0 ]; then
  set -- run
fi
exec "$BUILD_DIR/bin/vemo-agent" --var-dir "$VAR_DIR" "$@"
