#!/bin/sh
# Drives `setup.sh build` and `setup.sh configure` in a tree of their own, against a cmake and a
# ninja that only record how they are called.
#   setup_build_check.sh <setup.sh>
# Checks: the first build takes the full check (cmake --build, which lets ninja regenerate the
# configuration and rescan the globbed folders); an unchanged tree then goes straight to ninja on
# a manifest that does not regenerate, and "no work to do" is not shown while what ninja builds
# is; a file added to or removed from a source folder, a new folder, a changed input of the
# configuration (a CMakeLists.txt, the cache) and a failed full check each lead to the full
# check again; a configured tree is configured again only for another profile; the cap of
# CMAKE_BUILD_PARALLEL_LEVEL reaches both the full check and ninja run directly.
# Prints "ok" on success; any failed check ends with a non-zero status and its reason.
set -eu
setup=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/build/CMakeFiles" "$tree/src/lib" "$work/bin" "$work/log"
cp "$setup" "$tree/setup.sh"
touch "$tree/CMakeLists.txt" "$tree/src/CMakeLists.txt" "$tree/src/lib/a.cpp" \
  "$tree/build/CMakeFiles/cmake.verify_globs"
printf 'CMAKE_BUILD_TYPE:STRING=Test\n' >"$tree/build/CMakeCache.txt"
printf 'build build.ninja: RERUN_CMAKE %s | %s %s CMakeCache.txt\n' \
  "$tree/build/CMakeFiles/cmake.verify_globs" "$tree/CMakeLists.txt" "$tree/src/CMakeLists.txt" \
  >"$tree/build/build.ninja"

cat >"$work/bin/cmake" <<'FAKE'
#!/bin/sh
echo "$*" >>"$FAKE_LOG/cmake"
echo "${CMAKE_BUILD_PARALLEL_LEVEL:-}" >>"$FAKE_LOG/cmake_jobs"
[ -z "${CMAKE_FAILS:-}" ] || exit 1
echo "ninja: no work to do."
FAKE
cat >"$work/bin/ninja" <<'FAKE'
#!/bin/sh
echo "$(pwd) $*" >>"$FAKE_LOG/ninja"
[ -z "${NINJA_BUILDS:-}" ] || echo "[1/1] Linking CXX executable bin/x"
echo "ninja: no work to do."
FAKE
chmod 755 "$work/bin/cmake" "$work/bin/ninja"
export PATH="$work/bin:$PATH" FAKE_LOG="$work/log"
# The checks below expect no cap unless they set one.
unset CMAKE_BUILD_PARALLEL_LEVEL

# run <expected: full|fast|fast-capped|none|configure> <setup.sh arguments...>
run() {
  expected=$1; shift
  rm -f "$work/log/"*
  status=0
  "$tree/setup.sh" "$@" >"$work/out" 2>&1 || status=$?
  case $expected in
  full)
    [ -e "$work/log/cmake" ] && grep -q '^--build ' "$work/log/cmake" ||
      fail "$*: no full check: $(cat "$work/log/"* 2>/dev/null)"
    [ ! -e "$work/log/ninja" ] || fail "$*: ninja called beside the full check" ;;
  fast)
    [ ! -e "$work/log/cmake" ] || fail "$*: cmake called: $(cat "$work/log/cmake")"
    [ "$(cat "$work/log/ninja")" = "$tree/build -f .no-regen.ninja" ] ||
      fail "$*: ninja called as: $(cat "$work/log/ninja")" ;;
  fast-capped)
    [ ! -e "$work/log/cmake" ] || fail "$*: cmake called: $(cat "$work/log/cmake")"
    capped="$tree/build -f .no-regen.ninja -j $CMAKE_BUILD_PARALLEL_LEVEL"
    [ "$(cat "$work/log/ninja")" = "$capped" ] ||
      fail "$*: ninja run directly ignored the cap: $(cat "$work/log/ninja")" ;;
  none)
    [ ! -e "$work/log/cmake" ] && [ ! -e "$work/log/ninja" ] ||
      fail "$*: called: $(cat "$work/log/"*)" ;;
  configure) ;;
  esac
}

run full build
[ "$status" -eq 0 ] && [ ! -s "$work/out" ] || fail "first build: $status $(cat "$work/out")"
run fast build
[ "$status" -eq 0 ] && [ ! -s "$work/out" ] || fail "no work to do was shown: $(cat "$work/out")"
NINJA_BUILDS=1 run fast build
[ "$(cat "$work/out")" = "[1/1] Linking CXX executable bin/x" ] ||
  fail "what ninja builds was not shown: $(cat "$work/out")"
grep -qx "include build.ninja" "$tree/build/.no-regen.ninja" || fail "no manifest that includes build.ninja"

# A new file in a source folder (what the glob rescan looks for), and a removed one.
touch "$tree/src/lib/b.cpp"
run full build
run fast build
rm "$tree/src/lib/b.cpp"
run full build
run fast build
# A new folder holding a file.
mkdir "$tree/src/lib/sub"
touch "$tree/src/lib/sub/c.cpp"
run full build
run fast build
touch "$tree/src/lib/sub/d.cpp"
run full build
run fast build
# Inputs of the configuration: a CMakeLists.txt and the cache below the build directory.
touch "$tree/src/CMakeLists.txt"
run full build
run fast build
touch "$tree/build/CMakeCache.txt"
run full build
run fast build
# A full check that fails does not count: the next build takes it again.
touch "$tree/src/lib/e.cpp"
CMAKE_FAILS=1 run full build
[ "$status" -ne 0 ] || fail "a failed build went unreported"
run full build
run fast build
# A regenerated build.ninja (ninja run by hand reconfigured) is read again.
printf 'build build.ninja: RERUN_CMAKE %s | %s CMakeCache.txt\n' \
  "$tree/build/CMakeFiles/cmake.verify_globs" "$tree/CMakeLists.txt" >"$tree/build/build.ninja"
run full build
run fast build
# An edited source that adds or removes no file is ninja's to see.
echo "int x;" >>"$tree/src/lib/a.cpp"
run fast build

# One cap for every build: the full check hands it to cmake --build, ninja run directly gets -j.
touch "$tree/src/lib/f.cpp"
CMAKE_BUILD_PARALLEL_LEVEL=3 run full build
[ "$(cat "$work/log/cmake_jobs")" = 3 ] || fail "the cap did not reach cmake --build"
CMAKE_BUILD_PARALLEL_LEVEL=3 run fast-capped build

# The profile the tree has is not configured again; another one is.
CMAKE_BUILD_TYPE=Test run none configure
[ "$status" -eq 0 ] && [ ! -s "$work/out" ] || fail "configure: $(cat "$work/out")"
run none configure
CMAKE_BUILD_TYPE=RelWithDebInfo run configure configure
grep -qx -- "-S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo" "$work/log/cmake" ||
  fail "another profile was not configured: $(cat "$work/log/cmake" 2>&1)"
echo ok
