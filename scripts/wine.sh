#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's prefix and no display: the cross build's
# test runner (CMAKE_CROSSCOMPILING_EMULATOR) and the scripts start the .exe files through it.
#   scripts/wine.sh program.exe [arguments...]
# WINEPREFIX defaults to .cache/wine (made on first use with `wineboot -i`, about 11 s).
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$top/.cache/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
# No wineserver is kept running here: without a persistent one, Wine ends its services (an
# installed VelnorServer among them) about 3 s after the last program of the prefix ends, which
# is what lets a test runner see the prefix's programs close their output. To keep a service
# running by hand, start one first (the README says how):
#   WINEPREFIX=... /usr/lib/wine/wineserver -p        and later      ... wineserver -k
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null
  /usr/lib/wine/wineserver -w
fi
exec /usr/lib/wine/wine64 "$@"
