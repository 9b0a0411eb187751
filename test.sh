#!/usr/bin/env bash
# Installs what is missing, builds, then runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
cd "${VEMO_BUILD_DIR:-build}"
exec ctest --output-on-failure --timeout 600 -j"$(nproc)" "$@"
