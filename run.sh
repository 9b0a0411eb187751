#!/usr/bin/env bash
# Installs what is missing, builds, then runs the newest program of the project.
# Until the agent exists this is the test probe: `./run.sh --version` prints the library version.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh >&2
exec "${VEMO_BUILD_DIR:-build}/bin/vemo-probe" "$@"
