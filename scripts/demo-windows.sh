#!/usr/bin/env bash
# The camera demo on the Windows build, under Wine (scripts/demo.sh --windows):
# builds the Windows package and the Linux frames tool, unpacks the package
# into the run's installation folder, makes a Wine prefix of the run's own,
# installs the camera filter driver stand-in as a kernel service fed by a
# frames file of the synthetic scene (or of --source), runs smartcam-host.exe
# with the real SmartCamera.dll and effect DLLs, switches background
# replacement on with smartcamctl.exe, and afterwards turns the driver's
# record of the frames it got back into demo-out/windows/processed.mp4 and
# demo-out/windows/snapshot.png. Every process it started has ended when it
# returns.
#   --seconds N   how long the host runs (default 10)
#   --source S    pattern (default), or a picture or video file
# Environment: BUILD_DIR (Linux build, default build), WINDOWS_BUILD_DIR
# (default build-win), DEMO_OUT (default demo-out), SMARTCAM_WIN_CACHE (the
# third-party prefix's cache, see scripts/windows-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
STARTED=$SECONDS

die() { echo "demo: $*" >&2; exit 1; }
say() { echo "demo: $*"; }

SECONDS_TO_RUN=10
SOURCE=pattern
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds|--source) [ $# -ge 2 ] || { echo "demo: $1 needs a value" >&2; exit 2; } ;;
  esac
  case "$1" in
    --windows) shift ;;
    --seconds) SECONDS_TO_RUN="$2"; shift 2 ;;
    --source) SOURCE="$2"; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option $1 (with --windows: --seconds, --source)" >&2; exit 2 ;;
  esac
done
[[ "$SECONDS_TO_RUN" =~ ^[0-9]+$ ]] && [ "$SECONDS_TO_RUN" -ge 1 ] ||
  { echo "demo: --seconds needs a whole number of at least 1" >&2; exit 2; }
if [ "$SOURCE" != pattern ]; then
  [ -f "$SOURCE" ] || die "--source $SOURCE is not a regular file"
  SOURCE="$(cd "$(dirname "$SOURCE")" && pwd)/$(basename "$SOURCE")"
fi

BUILD_DIR="${BUILD_DIR:-build}"
WIN_BUILD="${WINDOWS_BUILD_DIR:-build-win}"
OUT="${DEMO_OUT:-$ROOT/demo-out}/windows"
# One private run folder per checkout, so a second demo finds the first
# one's lock; it holds the Wine prefix, whose registry carries the settings.
WORK="${TMPDIR:-/tmp}/smartcam-windemo-$(id -u)-$(printf '%s' "$ROOT" | cksum | cut -d' ' -f1)"
mkdir -p -m 700 "$WORK"
[ -d "$WORK" ] && [ ! -L "$WORK" ] && [ -O "$WORK" ] || die "$WORK is not a folder of this user"
chmod 700 "$WORK"
exec 9>"$WORK/demo.lock"
flock -n 9 || die "another Windows demo is running from this folder (lock $WORK/demo.lock)"

# ------------------------------------------------------------ builds
bash scripts/install-deps.sh
bash scripts/install-deps.sh wine wine64 g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev ninja-build
say "building the Windows package from $WIN_BUILD and the frames tool into $BUILD_DIR"
# The package script builds what it holds in the folder scripts/windows-test.sh uses too.
digests="$(WINDOWS_BUILD_DIR="$WIN_BUILD" PACKAGE_DIR="$WORK/dist" bash scripts/windows-package.sh 2>"$WORK/package.log" |
  tail -n 1)" || { tail -n 20 "$WORK/package.log" >&2; die "the Windows package failed (log: $WORK/package.log)"; }
JOBS="${WINDOWS_BUILD_JOBS:-$(nproc)}"
cmake -S . -B "$BUILD_DIR" >"$WORK/configure.log" 2>&1 ||
  { tail -n 20 "$WORK/configure.log" >&2; die "the Linux configuration failed (log: $WORK/configure.log)"; }
cmake --build "$BUILD_DIR" -j "$JOBS" --target smartcam-frames >"$WORK/build.log" 2>&1 ||
  { tail -n 20 "$WORK/build.log" >&2; die "the frames tool's build failed (log: $WORK/build.log)"; }
BUILT=$SECONDS
say "builds took $((BUILT - STARTED)) s"

# The installation folder: the product and the stand-ins of the host and the
# driver, unpacked as they are shipped.
STAGE="$WORK/install"
rm -rf "$STAGE"
while read -r _ zip; do
  case "$zip" in *-debug.zip) continue ;; esac
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
    "$(dirname "$digests")/$zip" "$STAGE" || die "cannot unpack $zip"
done <"$digests"
say "installation folder $STAGE, from $(cut -d' ' -f3 "$digests" | grep -v -- -debug | tr '\n' ' ')"
FRAMES_TOOL="$ROOT/$BUILD_DIR/stage/smartcam-frames"
DRIVER_FILE="$STAGE/driver/AICamerFilter.sys"
SERVICE=AICamerFilter
SERVICE_KEY="HKLM\\System\\CurrentControlSet\\Services\\$SERVICE"
SETTINGS_KEY_NOTE="HKEY_USERS\\<console user>\\SOFTWARE\\Kestrix\\Pelmora\\SmartCamera"
dos() { printf 'Z:%s' "${1//\//\\}"; }

# ------------------------------------------------------------ the run's files
rm -rf "$WORK/prefix" "$WORK/state"
rm -f "$WORK/frames.bin" "$WORK/record.bin" "$WORK/trace.txt" "$WORK"/*.out
mkdir -p -m 700 "$WORK/state"
mkdir -p "$OUT"
rm -f "$OUT/processed.mp4" "$OUT/snapshot.png"
"$FRAMES_TOOL" write --source "$SOURCE" --out "$WORK/frames.bin" >"$WORK/frames.out" 2>"$WORK/frames.err" ||
  die "cannot make the frames file: $(tail -n 1 "$WORK/frames.err")"
say "frames file: $(cat "$WORK/frames.out") (the driver loops over them)"
# The ring holds the whole run at up to 30 frames a second, within its limit.
RECORD_FRAMES=$(( SECONDS_TO_RUN * 32 + 64 ))
[ "$RECORD_FRAMES" -le 1800 ] || RECORD_FRAMES=1800

# ------------------------------------------------------------ Wine
export WINEPREFIX="$WORK/prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installers; no debugger catching a crash, which then is
# the program's own non-zero exit.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
HOST_PID=""
SERVER_UP=0
cleanup() {
  trap '' INT TERM
  if [ -n "$HOST_PID" ]; then
    kill -TERM "$HOST_PID" 2>/dev/null || true
    wait "$HOST_PID" 2>/dev/null || true
    HOST_PID=""
  fi
  if [ "$SERVER_UP" = 1 ]; then
    # Ends every Wine process of the prefix, the driver's host among them,
    # and then the server itself.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    SERVER_UP=0
  fi
}
trap cleanup EXIT
trap 'echo; exit 130' INT TERM

say "making the Wine prefix $WINEPREFIX"
SERVER_UP=1
wineboot -i >"$WORK/wineboot.out" 2>&1 || die "wineboot failed (see $WORK/wineboot.out)"
wineserver -w
[ -f "$WINEPREFIX/system.reg" ] || die "no Wine prefix was made (see $WORK/wineboot.out)"
# A persistent server keeps the services and the device manager that hosts
# the driver alive between the Wine commands below, until it is killed.
wineserver -p
wine_cmd() {  # wine_cmd LOGNAME PROGRAM ARGS...: one Wine command, logged
  local name="$1"
  shift
  wine "$@" >>"$WORK/$name.out" 2>&1
}

wine_cmd service sc.exe create "$SERVICE" type= kernel start= demand binPath= "$(dos "$DRIVER_FILE")" ||
  die "cannot install the driver service (see $WORK/service.out)"
reg_value() {  # reg_value NAME TYPE DATA
  wine_cmd service reg.exe add "$SERVICE_KEY\\Parameters" /v "$1" /t "$2" /d "$3" /f ||
    die "cannot write the driver's parameter $1 (see $WORK/service.out)"
}
reg_value FramesPath REG_SZ "$(dos "$WORK/frames.bin")"
reg_value FrameHoldMs REG_DWORD 33
reg_value RecordPath REG_SZ "$(dos "$WORK/record.bin")"
reg_value RecordFrames REG_DWORD "$RECORD_FRAMES"
reg_value TracePath REG_SZ "$(dos "$WORK/trace.txt")"
wine_cmd service sc.exe start "$SERVICE" || die "the driver service did not start (see $WORK/service.out)"
grep -q "configure" "$WORK/trace.txt" 2>/dev/null || die "the driver wrote no trace: it did not read its parameters"

# The settings the plug-in starts with: camera on, background replacement
# with preset picture 1 (with every effect off it opens no stream).
export SMARTCAM_STATE_DIR
SMARTCAM_STATE_DIR="$(dos "$WORK/state")"
CTL="$STAGE/smartcamctl.exe"
wine_cmd ctl "$CTL" set switch=1 background=1 track=0 eye=0 || die "smartcamctl.exe set failed (see $WORK/ctl.out)"

say "running smartcam-host.exe for $SECONDS_TO_RUN s (settings under $SETTINGS_KEY_NOTE)"
RUN_STARTED=$SECONDS
wine "$STAGE/smartcam-host.exe" --run-for "$SECONDS_TO_RUN" >"$WORK/host.out" 2>&1 9>&- &
HOST_PID=$!
# Once the host's pipe is up the settings-changed message reaches the plug-in.
notified=0
for _ in $(seq 50); do
  kill -0 "$HOST_PID" 2>/dev/null || break
  if wine "$CTL" set switch=1 background=1 >"$WORK/ctl-set.out" 2>&1 && ! grep -q "host not running" "$WORK/ctl-set.out"; then
    notified=1
    break
  fi
  sleep 0.2
done
cat "$WORK/ctl-set.out" >>"$WORK/ctl.out"
[ "$notified" = 1 ] || die "smartcamctl.exe could not reach the host (see $WORK/ctl.out and $WORK/host.out)"
wine_cmd ctl "$CTL" get
code=0
wait "$HOST_PID" || code=$?
HOST_PID=""
[ "$code" -eq 0 ] || die "smartcam-host.exe ended with code $code (see $WORK/host.out, $WORK/state/smartcam.log)"
say "smartcam-host.exe ran $((SECONDS - RUN_STARTED)) s and exited 0"
wine_cmd service sc.exe stop "$SERVICE" || true
cleanup
trap - EXIT

# ------------------------------------------------------------ results
"$FRAMES_TOOL" render --frames "$WORK/frames.bin" --record "$WORK/record.bin" --video "$OUT/processed.mp4" \
  --snapshot "$OUT/snapshot.png" >"$WORK/render.out" 2>"$WORK/render.err" ||
  die "cannot make the results: $(tail -n 1 "$WORK/render.err")"
figures="$(tail -n 1 "$WORK/render.out")"
fps="$(sed -n 's/.* fps=\([0-9.]*\).*/\1/p' <<<"$figures")"
rtt="$(sed -n 's/.* rtt_ms=\([0-9.]*\).*/\1/p' <<<"$figures")"
say "driver's figures: $figures"
say "processed frames a second: $fps, round trip: $rtt ms"
[ -s "$OUT/processed.mp4" ] || die "no processed.mp4 was written"
[ -s "$OUT/snapshot.png" ] || die "no snapshot.png was written"
say "left $OUT/processed.mp4 and $OUT/snapshot.png"
say "done in $((SECONDS - STARTED)) s (builds $((BUILT - STARTED)) s)"
exit 0
