#!/bin/sh
# Starts or stops the private wine prefix that the Windows build is tested in:
#   wine.sh start|stop PREFIX
# The first wine program starts services that inherit its streams; started
# here with all three on /dev/null, they never hold a test's pipe open. The
# prefix's COM and LPT ports lead to /dev/null, so that a device name never
# reaches real hardware.
set -eu
export WINEPREFIX="$2" WINEDEBUG=-all
case $1 in
start)
  mkdir -p "$WINEPREFIX"
  # A server from an earlier run may still be ending: let it end first.
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1
  ports="$WINEPREFIX/ports.reg"
  {
    printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
    for n in 1 2 3 4 5 6 7 8 9; do printf '"COM%s"="/dev/null"\n"LPT%s"="/dev/null"\n' $n $n; done
  } >"$ports"
  wine regedit /S "$ports" </dev/null >/dev/null 2>&1
  ;;
stop)
  wineserver -k </dev/null >/dev/null 2>&1 || true
  ;;
esac
