#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's prefix and no display: the cross build's
# test runner (CMAKE_CROSSCOMPILING_EMULATOR) and the scripts start the .exe files through it.
#   scripts/wine.sh program.exe [arguments...]
# WINEPREFIX defaults to .cache/wine (made on first use with `wineboot -i`, about 11 s).
# Under scripts/test-windows.sh (VELNOR_WINE_SLOTS set, WINEPREFIX not) the program takes a prefix
# of its own among the slots that script made, and holds it while it and its children run.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
# No wineserver is kept running here: without a persistent one, Wine ends its services (an
# installed VelnorServer among them) about 3 s after the last program of the prefix ends, which
# is what lets a test runner see the prefix's programs close their output. To keep a service
# running by hand, start one first (the README says how):
#   WINEPREFIX=... /usr/lib/wine/wineserver -p        and later      ... wineserver -k
if [ -z "${WINEPREFIX:-}" ] && [ -n "${VELNOR_WINE_SLOTS:-}" ]; then
  # One wineserver holds the handles of all its prefix's processes within one descriptor limit:
  # a program with a prefix of its own shares that limit with nobody. The slot's lock stays on
  # descriptor 9, which the Wine process and its children inherit, until the last of them ends.
  # There are more slots than tests at once; should every one still be held (a program left
  # behind), the program waits for the slot its process number picks.
  count=$(cat "$VELNOR_WINE_SLOTS/count")
  for ((i = 0; i < count; i++)); do
    exec 9>"$VELNOR_WINE_SLOTS/$i.lock"
    if flock -n 9; then WINEPREFIX=$VELNOR_WINE_SLOTS/$i; break; fi
    exec 9>&-
  done
  if [ -z "${WINEPREFIX:-}" ]; then
    i=$(($$ % count))
    exec 9>"$VELNOR_WINE_SLOTS/$i.lock"
    flock 9
    WINEPREFIX=$VELNOR_WINE_SLOTS/$i
  fi
fi
export WINEPREFIX=${WINEPREFIX:-$top/.cache/wine}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null
  /usr/lib/wine/wineserver -w
fi
exec /usr/lib/wine/wine64 "$@"
