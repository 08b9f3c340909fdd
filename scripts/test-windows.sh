#!/usr/bin/env bash
# Cross-builds the Windows test suite (preset windows-test) and runs it under Wine, doing its own
# set-up first.   scripts/test-windows.sh [ctest arguments...]
# Each test runs in a Wine prefix of its own among a few slots, each with a persistent wineserver
# and Wine's own programs already started, so that a test starts in a fraction of a second and
# shares no wineserver with another. Two more tests run at once than there are cores, as in
# scripts/test.sh: most of the suite's time is waiting.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/build-windows.sh" windows-test
cd "$top"
base=${WINEPREFIX:-$top/.cache/wine}
slots=$top/.cache/wine-slots
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
say() { echo "test-windows: $*" >&2; }
trap 'say "failed (exit $?) at: $BASH_COMMAND"' ERR
server() { WINEPREFIX=$1 /usr/lib/wine/wineserver "${@:2}"; }
# Wine runs a trivial command in a prefix, and again with its output shown when it can't. The
# first use makes the prefix.
wine_runs() {
  WINEPREFIX=$1 "$top/scripts/wine.sh" cmd /c exit >/dev/null 2>&1 </dev/null && return 0
  say "Wine couldn't run a command in $1 ($2); once more, with its output:"
  WINEPREFIX=$1 "$top/scripts/wine.sh" cmd /c exit </dev/null >&2
}
# A persistent server for a prefix, in place of any that runs there. A server on its way out may
# still hold the prefix's lock for a moment: the start is tried again.
persistent() {
  server "$1" -k >/dev/null 2>&1 </dev/null || true
  for try in 1 2 3 4 5; do
    server "$1" -w || true
    server "$1" -p >/dev/null 2>&1 </dev/null && return 0
  done
  say "the persistent wineserver for $1 wouldn't start"
  return 1
}
# Every slot's server ends with the run, and any that an earlier run left.
stop_all() {
  local p
  for p in "$slots"/*/; do
    if [ -f "$p/system.reg" ]; then server "${p%/}" -k >/dev/null 2>&1 </dev/null || true; fi
  done
  return 0
}
jobs=${TEST_JOBS:-$(($(nproc) + 2))}
wine_runs "$base" "making the prefix"
server "$base" -w || true
stop_all
trap stop_all EXIT
# The slots are copies of the base prefix made afresh: Windows' own files (nearly all of its size)
# as hard links, which Wine only reads; the registry and the rest as copies of their own.
rm -rf "$slots"
mkdir -p "$slots"
count=$((jobs + 2))
for ((i = 0; i < count; i++)); do
  mkdir "$slots/$i"
  (cd "$base" && find . -mindepth 1 -maxdepth 1 ! -name drive_c -exec cp -a {} "$slots/$i/" \;)
  mkdir "$slots/$i/drive_c"
  (cd "$base/drive_c" && find . -mindepth 1 -maxdepth 1 ! -name windows -exec cp -a {} "$slots/$i/drive_c/" \;)
  cp -al "$base/drive_c/windows" "$slots/$i/drive_c/windows"
done
for ((i = 0; i < count; i++)); do persistent "$slots/$i"; done
pids=()
for ((i = 0; i < count; i++)); do wine_runs "$slots/$i" "with the persistent server" & pids+=($!); done
for p in "${pids[@]}"; do wait "$p"; done
echo "$count" >"$slots/count"
export VELNOR_WINE_SLOTS=$slots
unset WINEPREFIX
ctest --preset windows-test -j "$jobs" --no-tests=error "$@"
