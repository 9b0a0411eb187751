#!/usr/bin/env bash
# Installs what is missing, builds, then runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
cd "${VEMO_BUILD_DIR:-build}"
# Two tests per core: about half of the suite's time is spent waiting on peers, servers and
# outside programs, with the cores idle (on 2 cores, one test per core kept them half busy).
exec ctest --output-on-failure --timeout 600 -j"${VEMO_TEST_JOBS:-$(($(nproc) * 2))}" "$@"
