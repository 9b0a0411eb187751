#!/bin/sh
# Configures a project of its own that takes the choice of benchmarks as the build does, and
# switches its profile and the choice as setup.sh and a user would.
#   bench_profile_check.sh <cmake/Benchmarks.cmake>
# Checks: a tree's benchmarks follow its profile at every configure (none in Test, built in
# RelWithDebInfo), both ways; ON or OFF given on the command line holds over switches of
# profile, AUTO gives the choice back; the entry the earlier option() left in a cache (a BOOL with
# that option's help) follows the profile again, one typed BOOL on the command line does not.
# Prints "ok" on success; any failed check ends with a non-zero status and its reason.
set -eu
module=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(bench_choice NONE)
include($module)
file(WRITE \${CMAKE_BINARY_DIR}/bench "\${vemo_bench}\n")
CMAKE

# expect <ON|OFF> <what> <cmake arguments...>
expect() {
  want=$1 what=$2
  shift 2
  cmake -S "$work/src" -B "$work/build" -G Ninja "$@" >"$work/out" 2>&1 ||
    fail "$what: cmake failed: $(cat "$work/out")"
  got=$(cat "$work/build/bench")
  [ "$got" = "$want" ] || fail "$what: benchmarks $got, not $want"
}

expect OFF "a fresh Test tree" -DCMAKE_BUILD_TYPE=Test
expect ON "switched to RelWithDebInfo" -DCMAKE_BUILD_TYPE=RelWithDebInfo
expect OFF "switched back to Test" -DCMAKE_BUILD_TYPE=Test
expect ON "Test with ON given" -DVEMO_BUILD_BENCH=ON
expect ON "ON, switched to RelWithDebInfo" -DCMAKE_BUILD_TYPE=RelWithDebInfo
expect ON "ON, switched back to Test" -DCMAKE_BUILD_TYPE=Test
expect OFF "AUTO given in Test" -DVEMO_BUILD_BENCH=AUTO
expect ON "AUTO, switched to RelWithDebInfo" -DCMAKE_BUILD_TYPE=RelWithDebInfo
expect OFF "OFF given in RelWithDebInfo" -DVEMO_BUILD_BENCH=OFF
expect OFF "OFF, configured again" -DCMAKE_BUILD_TYPE=RelWithDebInfo

# A Test tree whose cache holds what the earlier option() wrote at its first configure in
# RelWithDebInfo.
rm -rf "$work/build"
expect ON "a fresh RelWithDebInfo tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo
awk '/^\/\/.*/ { help = help $0 "\n"; next }
     /^VEMO_BUILD_BENCH:/ { printf "//Build the benchmarks in bench/\nVEMO_BUILD_BENCH:BOOL=ON\n"; help = ""; next }
     /^VEMO_BUILD_BENCH-STRINGS:/ { help = ""; next }
     { printf "%s%s\n", help, $0; help = "" }' "$work/build/CMakeCache.txt" >"$work/cache"
mv "$work/cache" "$work/build/CMakeCache.txt"
grep -qx "VEMO_BUILD_BENCH:BOOL=ON" "$work/build/CMakeCache.txt" || fail "no earlier entry planted"
expect OFF "the earlier option's entry, switched to Test" -DCMAKE_BUILD_TYPE=Test
expect ON "the earlier option's entry, switched back" -DCMAKE_BUILD_TYPE=RelWithDebInfo

# A BOOL given with its type on the command line is the user's.
rm -rf "$work/build"
expect ON "a fresh Test tree with BOOL ON given" -DCMAKE_BUILD_TYPE=Test -DVEMO_BUILD_BENCH:BOOL=ON
expect ON "BOOL ON, configured again" -DCMAKE_BUILD_TYPE=Test
echo ok
