#!/bin/bash
# Installs what is missing, builds what it runs, then runs the agent. Without arguments:
# `vemo-agent run` against a working directory under the build tree (var dir build/run/var with
# its configuration file config/system.toml, made from the shipped template on first use), so the
# agent starts on its embedded defaults, needs no outside service and leaves the host's /etc
# alone. Arguments replace the command: `./run.sh --version`, `./run.sh -l 7 self command-tree`.
set -euo pipefail
case $0 in */*) cd "${0%/*}" ;; esac
# The set-up runs in this shell rather than one of its own: one program started less on every
# run (the set-up changes to the same directory and keeps the options set above).
. ./setup.sh run >&2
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

# The agent's `setup` command is for installing: it links /etc/vemo-agent to the configuration
# directory, and never replaces a link that works (a dangling one it does). Say so, and ask before
# replacing a working one that leads elsewhere (another clone's, an installed agent's).
LINK=/etc/vemo-agent
for arg in "$@"; do
  [ "$arg" = setup ] || continue
  echo "run.sh: 'vemo-agent setup' links $LINK to $VAR_DIR/config (the host's, for every agent)" >&2
  if [ -L "$LINK" ] && [ -e "$LINK" ] && [ "$(readlink "$LINK")" != "$VAR_DIR/config" ]; then
    answer=n
    if [ -t 0 ]; then
      read -r -p "run.sh: $LINK -> $(readlink "$LINK") exists; replace it? [y/N] " answer
    fi
    case "$answer" in
    [yY]*) rm "$LINK" ;;
    *) echo "run.sh: $LINK left as it is" >&2 ;;
    esac
  elif [ -e "$LINK" ] && [ ! -L "$LINK" ]; then
    echo "run.sh: $LINK is not a link; left as it is" >&2
  fi
  break
done
exec "$BUILD_DIR/bin/vemo-agent" --var-dir "$VAR_DIR" "$@"
