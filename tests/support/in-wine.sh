#!/usr/bin/env bash
# Runs a Windows program of the tests under Wine, in the tree's own prefix:
#   in-wine.sh PREFIX --up          makes the prefix (once; about 13 s)
#   in-wine.sh PREFIX PROGRAM ARGS  runs PROGRAM and passes on its exit status
# Wine's own messages are off; the program's output is its own.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No desktop integration: nothing of the prefix reaches the user's menus.
export WINE_NO_DESKTOP_INTEGRATION=1 DISPLAY=
if [ "${1:-}" = "--up" ]; then
  if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    wineboot --init >/dev/null 2>&1
    # The program is for Windows 10 and later; Wine's prefix says 7 otherwise.
    wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
    wineserver --wait
  fi
  [ -f "$prefix/system.reg" ]
  exit
fi
exec wine "$@"
