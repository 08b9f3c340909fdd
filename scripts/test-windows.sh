#!/usr/bin/env bash
# Cross-builds the Windows test suite (preset windows-test) and runs it under Wine, doing its own
# set-up first.   scripts/test-windows.sh [ctest arguments...]
# A persistent wineserver and one started Wine process make each test start in a fraction of a
# second; without them every test would wait on Wine's start-up and shut-down. Two more tests run
# at once than there are cores, as in scripts/test.sh: most of the suite's time is waiting.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/build-windows.sh" windows-test
cd "$top"
export WINEPREFIX=${WINEPREFIX:-$top/.cache/wine}
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
say() { echo "test-windows: $*" >&2; }
trap 'say "failed (exit $?) at: $BASH_COMMAND"' ERR
# Wine runs a trivial command, and again with its output shown when it can't. The first use makes
# the prefix.
wine_runs() {
  "$top/scripts/wine.sh" cmd /c exit >/dev/null 2>&1 </dev/null && return 0
  say "Wine couldn't run a command in $WINEPREFIX ($1); once more, with its output:"
  "$top/scripts/wine.sh" cmd /c exit </dev/null >&2
}
wine_runs "making the prefix"
# A fresh persistent server: it replaces the one that start left behind, or one an earlier run kept.
# A server on its way out may still hold the prefix's lock for a moment: the start is tried again.
/usr/lib/wine/wineserver -k >/dev/null 2>&1 </dev/null || true
for try in 1 2 3 4 5; do
  /usr/lib/wine/wineserver -w || true
  /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null && break
  [ "$try" -lt 5 ] || { say "the persistent wineserver for $WINEPREFIX wouldn't start"; exit 1; }
done
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
wine_runs "with the persistent server"
jobs=${TEST_JOBS:-$(($(nproc) + 2))}
if [ $# -gt 0 ]; then
  ctest --preset windows-test -j "$jobs" --no-tests=error "$@"
  exit
fi
# One wineserver holds the handles of every Windows process of the suite, within one descriptor
# limit (20,000 here). A test that keeps more than a thousand logical connections open holds
# thousands of them, and beside it, with many tests at once, the suite's other processes failed to
# start ("c000011f", too many open files). Such a test runs first, alone, so the count of tests at
# once (which follows the cores) never decides whether the limit holds.
alone='^RelayTest\.AtTheBoundClosesSentBeforeOpensMakeRoomForThem$'
ctest --preset windows-test -j 1 -R "$alone" --no-tests=error
ctest --preset windows-test -j "$jobs" -E "$alone" --no-tests=error
