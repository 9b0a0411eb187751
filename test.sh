#!/usr/bin/env bash
# Installs what is missing, builds, then runs every test. The tests run in a session of their
# own, so that a process they started and left behind (a server's worker that outlived its
# master, a child of a test that timed out) is found afterwards: it is named and ended, and the
# run fails.
set -euo pipefail
cd "$(dirname "$0")"
# shellcheck source=tools/session_processes.sh
. tools/session_processes.sh
./setup.sh
cd "${VEMO_BUILD_DIR:-build}"

sid_file=$(mktemp)
trap 'rm -f "$sid_file"' EXIT
# Two tests per core: about half of the suite's time is spent waiting on peers, servers and
# outside programs, with the cores idle (on 2 cores, one test per core kept them half busy).
setsid -w sh -c 'echo $$ >"$0"; exec "$@"' "$sid_file" \
  ctest --output-on-failure --timeout 600 -j"${VEMO_TEST_JOBS:-$(($(nproc) * 2))}" "$@" &
runner=$!
# Outside the terminal's process group, the tests hear Ctrl-C only through this.
trap 'sid=$(<"$sid_file"); [ -z "$sid" ] || kill -INT -- "-$sid" 2>/dev/null || true' INT TERM
status=0
while :; do
  wait "$runner" && status=0 || status=$?
  kill -0 "$runner" 2>/dev/null || break
done
sid=$(<"$sid_file")
left=$([ -z "$sid" ] || session_processes "$sid")
if [ -n "$left" ]; then
  echo "test.sh: processes started by the tests are still running (now ended):" >&2
  echo "$left" >&2
  kill -KILL $(cut -d' ' -f1 <<<"$left") 2>/dev/null || true
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
