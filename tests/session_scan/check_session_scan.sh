#!/usr/bin/env bash
# test.sh's scan for processes left in the tests' session, over a process table of its own:
# processes that end while it reads (their stat or cmdline gone between the listing and the
# read) are skipped without a word on standard error; the ones still there are listed.
#   check_session_scan.sh <tools/session_processes.sh>
# Prints "ok"; a failed check ends non-zero with its reason.
set -euo pipefail
. "$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
proc=$(mktemp -d)
trap 'rm -rf "$proc"' EXIT

entry() {  # pid, stat line, then the words of the command line, or none for no cmdline file
  mkdir "$proc/$1"
  printf '%s\n' "$2" >"$proc/$1/stat"
  [ $# -eq 2 ] || printf '%s\0' "${@:3}" >"$proc/$1/cmdline"
}
# A command name with blanks and parentheses of its own.
entry 101 '101 (sleep) S 1 101 77 0 -1' sleep 600
entry 102 '102 (a (b) c) S 101 101 77 0 -1' 'a (b) c' --x
entry 103 '103 (other) S 1 103 5 0 -1' other
# Ended after the listing: its stat is gone (a dangling entry is what the glob still finds).
mkdir "$proc/104"; ln -s "$proc/104/gone" "$proc/104/stat"
# Ended between reading its stat and its command line.
entry 105 '105 (ended) S 1 105 77 0 -1'

out=$(session_processes 77 "$proc" 2>"$proc.err")
err=$(<"$proc.err"); rm -f "$proc.err"
[ -z "$err" ] || fail "the scan wrote to standard error: $err"
expected=$'101 sleep 600 \n102 a (b) c --x '
[ "$out" = "$expected" ] || fail "listed: [$out], expected [$expected]"
[ -z "$(session_processes 4242 "$proc" 2>&1)" ] || fail "a session without processes listed some"
echo ok
