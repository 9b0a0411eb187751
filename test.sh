#!/usr/bin/env bash
# Installs what is missing, builds, then runs every test. The tests run in a session of their
# own, so that a process they started and left behind (a server's worker that outlived its
# master, a child of a test that timed out) is found afterwards: it is named and ended, and the
# run fails.
set -euo pipefail
cd "$(dirname "$0")"
# shellcheck source=tools/session_processes.sh
. tools/session_processes.sh

# The start time of process $1 (as its /proc stat gives it), or nothing when it is gone or a
# zombie: with the id, it tells the process from a later one of the same id.
process_start() {
  local stat fields
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 0
  # The fields after the command name (which may hold blanks): state first, start time 20th.
  read -ra fields <<<"${stat##*) }"
  case ${fields[0]} in Z | X) return 0 ;; esac
  echo "${fields[19]}"
}

# The folders of the tests' MariaDB servers whose test program was killed (one past its
# time-out) before it could remove them: each is named after its owner's id and start time.
# Their servers were ended with the session's other processes.
remove_server_folders_of_ended_tests() {
  local dir owner pid start
  for dir in "${TMPDIR:-/tmp}"/vemo-mariadb-*-*-*; do
    [ -d "$dir" ] || continue
    owner=${dir##*/vemo-mariadb-}
    pid=${owner%%-*}
    start=${owner#*-}
    start=${start%-*}
    [ "$(process_start "$pid")" != "$start" ] || continue
    rm -rf -- "$dir"
  done
}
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
remove_server_folders_of_ended_tests
exit "$status"
