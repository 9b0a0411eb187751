#!/usr/bin/env bash
# Compile-checks the real Windows port (the units that only build for Windows) and the Windows
# layer above it with the MinGW-w64 cross compiler (packages.txt); CTest runs it as the test
# win32_port, so a change that breaks the Windows code fails ./test.sh. Nothing is linked or run.
#   tools/check_win32_port.sh            syntax and types (-fsyntax-only)
#   tools/check_win32_port.sh -c         full compilation to objects in a temp dir
#   tools/check_win32_port.sh --shard K/N   only every N-th unit from the K-th (0-based), so that
#                                           CTest runs the shares side by side
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${MINGW_CXX:-}
if [ -z "$CXX" ]; then
  for candidate in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++; do
    if command -v "$candidate" >/dev/null 2>&1; then CXX=$candidate; break; fi
  done
fi
if [ -z "$CXX" ]; then
  echo "check_win32_port: no MinGW-w64 cross compiler (Debian: g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

mode=(-fsyntax-only)
out=""
shard=0
shards=1
while [ $# -gt 0 ]; do
  case $1 in
    -c)
      out=$(mktemp -d)
      trap 'rm -rf "$out"' EXIT
      mode=(-c)
      ;;
    --shard)
      shard=${2%/*}
      shards=${2#*/}
      shift
      ;;
    *)
      echo "check_win32_port: unknown argument '$1'" >&2
      exit 2
      ;;
  esac
  shift
done

# The port, and the Windows layer above it. The layer's commands_execute.cpp is not among them:
# it reaches the spawn facility, whose header still names POSIX-only types.
units=(
  src/vemocommon/system/windows_api_win32.cpp
  src/vemocommon/system/windows_api_win32_desktops.cpp
  src/vemocommon/system/windows_api_win32_netapi.cpp
  src/vemocommon/system/windows_api_win32_pdh.cpp
  src/vemocommon/system/windows_api_win32_wmi.cpp
  src/vemocommon/system/windows_api_win32_wts.cpp
  src/vemocommon/system/windows_api.cpp
  src/vemocommon/system/windows/subprocess.cpp
  src/VEMO/System/Windows/commands.cpp
  src/VEMO/System/Windows/drives.cpp
  src/VEMO/System/Windows/facts.cpp
  src/VEMO/System/Windows/impersonate.cpp
  src/VEMO/System/Windows/network.cpp
  src/VEMO/System/Windows/sessions.cpp
  src/VEMO/System/Windows/uefi.cpp
  src/VEMO/System/Windows/version_info.cpp
)
status=0
for index in "${!units[@]}"; do
  [ $((index % shards)) -eq "$shard" ] || continue
  unit=${units[$index]}
  args=("${mode[@]}")
  [ -n "$out" ] && args+=(-o "$out/$(basename "$unit").o")
  if "$CXX" -std=c++20 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 \
      -Isrc "${args[@]}" "$unit"; then
    echo "check_win32_port: ok   $unit"
  else
    echo "check_win32_port: FAIL $unit"
    status=1
  fi
done
exit $status
