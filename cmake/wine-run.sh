#!/bin/sh
# Runs a Windows program under Wine, in a prefix of the build tree's own:
#
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]   run PROGRAM, exit with its status
#   wine-run.sh PREFIX --boot                   only create the prefix, start the server
#   wine-run.sh PREFIX --stop                   stop the server and everything in the prefix
#
# The wineserver and Wine's own helper processes (services, device manager)
# outlive the program. Started from a test they would inherit its standard
# streams and keep the test runner waiting for them, so they are started
# first, once, with every stream on /dev/null. A persistent server also makes
# every later start fast.
set -eu

WINEPREFIX=$1
shift
case $WINEPREFIX in
  /*) ;;
  *) WINEPREFIX=$PWD/$WINEPREFIX ;;  # Wine wants it absolute
esac
export WINEPREFIX
export WINEDEBUG=-all
# No .NET or Gecko installer dialogs when the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="

if [ "${1:-}" = "--stop" ]; then
  [ -d "$WINEPREFIX" ] || exit 0
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  exit 0
fi

mkdir -p "$WINEPREFIX"
(
  # One process starts the server; the others wait for it. The lock's
  # descriptor is closed for Wine's processes, which would hold it for life.
  flock 9
  ready=$WINEPREFIX/.ravlin-ready
  if [ ! -f "$ready" ]; then
    # A prefix whose creation was interrupted stays broken: start afresh.
    wineserver -k </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -w </dev/null >/dev/null 2>&1 9>&- || true
    find "$WINEPREFIX" -mindepth 1 -delete
  fi
  # Persistent for a while after the last program ends (the test cleanup
  # stops it at once). It exits at once when a server already runs.
  if wineserver -p120 </dev/null >/dev/null 2>&1 9>&-; then
    # A new server: create or update the prefix and start the helpers.
    wine wineboot -i </dev/null >/dev/null 2>&1 9>&-
  fi
  touch "$ready"
) 9>"$WINEPREFIX.lock"

[ "${1:-}" = "--boot" ] && exit 0
exec wine "$@"
