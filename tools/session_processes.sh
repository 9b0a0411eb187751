# shellcheck shell=bash
# Sourced by test.sh: session_processes SID [PROC]
# Prints "pid command line" for every process of session SID, read from PROC (default /proc).
# A process may end between the listing of PROC and the reading of its files: it is skipped
# without a word, as it is no longer left behind.
session_processes() {
  local proc=${2:-/proc}
  local f stat pid cmdline
  for f in "$proc"/[0-9]*/stat; do
    # The redirection must enclose the read: on a bare assignment it comes too late to catch
    # the error of the expansion.
    { stat=$(<"$f"); } 2>/dev/null || continue
    # Fields after the command name (which may hold blanks and parentheses): state, parent,
    # process group, session.
    read -r _ _ _ session _ <<<"${stat##*) }"
    [ "$session" = "$1" ] || continue
    pid=${f#"$proc"/}
    pid=${pid%/stat}
    { cmdline=$(tr '\0' ' ' <"$proc/$pid/cmdline"); } 2>/dev/null || continue
    echo "$pid $cmdline"
  done
}
