#!/usr/bin/env bash
# Runs one Windows program of the build under Wine, in the test run's own
# Wine prefix, and waits for the Wine server to finish before returning, so
# that no Wine process outlives the command.
#
#   wine-run.sh --new-prefix PREFIX     makes a fresh prefix (removing an old one)
#   wine-run.sh --end PREFIX            ends what still runs in the prefix
#   wine-run.sh PREFIX PROGRAM [ARG...] runs PROGRAM; its exit status is ours
#
# Headless: no display is used, and the Mono and Gecko installers are never offered.
set -uo pipefail
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

case "${1:-}" in
  --new-prefix)
    export WINEPREFIX="$2"
    if [ -d "$WINEPREFIX" ]; then
      wineserver -k >/dev/null 2>&1 || true
      rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$(dirname "$WINEPREFIX")"
    wineboot -i >/dev/null 2>&1
    rc=$?
    wineserver -w
    if [ "$rc" -ne 0 ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine-run: cannot make the Wine prefix $WINEPREFIX (wineboot exit $rc)" >&2
      exit 1
    fi
    exit 0
    ;;
  --end)
    export WINEPREFIX="$2"
    [ -d "$WINEPREFIX" ] && wineserver -k >/dev/null 2>&1
    exit 0
    ;;
esac

export WINEPREFIX="$1"
shift
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-run: no Wine prefix at $WINEPREFIX" >&2
  exit 1
fi
wine "$@"
rc=$?
wineserver -w
exit "$rc"
