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
"$top/scripts/wine.sh" cmd /c exit >/dev/null 2>&1 </dev/null   # makes the prefix on first use
# A fresh persistent server: it replaces the one that start left behind, or one an earlier run kept.
/usr/lib/wine/wineserver -k >/dev/null 2>&1 </dev/null || true
/usr/lib/wine/wineserver -w
/usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
"$top/scripts/wine.sh" cmd /c exit >/dev/null 2>&1 </dev/null
ctest --preset windows-test -j "${TEST_JOBS:-$(($(nproc) + 2))}" --no-tests=error "$@"
