#!/usr/bin/env bash
# Runs one Windows program of the build under Wine, in the test run's own
# Wine prefix, and waits for the Wine server to finish before returning, so
# that no Wine process outlives the command.
#
#   wine-run.sh --new-prefix PREFIX     makes a fresh prefix (removing an old one)
#   wine-run.sh --end PREFIX            ends what still runs in the prefix
#   wine-run.sh PREFIX PROGRAM [ARG...] runs PROGRAM; its exit status is ours
#   wine-run.sh --gtest REPORT PREFIX PROGRAM [ARG...]
#                                       runs the Google Test program PROGRAM and
#                                       judges it by its own report (REPORT.xml,
#                                       its output in REPORT.log): gtest-verdict.py
#
# Headless: no display is used, and the Mono and Gecko installers are never offered.
# Wine's debugger is off: a program that crashes exits with its exception
# code instead of being caught by the debugger, which exits 0.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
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

report=""
if [ "${1:-}" = "--gtest" ]; then
  report="$2"
  shift 2
fi

export WINEPREFIX="$1"
shift
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-run: no Wine prefix at $WINEPREFIX" >&2
  exit 1
fi
if [ -z "$report" ]; then
  wine "$@"
  rc=$?
  wineserver -w
  exit "$rc"
fi

# A report left by an earlier run must not speak for this one.
mkdir -p "$(dirname "$report")"
rm -f "$report.xml" "$report.log"
wine "$@" "--gtest_output=xml:Z:$report.xml" 2>&1 | tee "$report.log"
rc=${PIPESTATUS[0]}
wineserver -w
python3 "$HERE/gtest-verdict.py" "$report.xml" "$report.log" "$rc"
